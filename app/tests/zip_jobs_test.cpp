// Commands and jobs on ZIP archives made at test time with the peer tools.
#include <filesystem>

#include <gtest/gtest.h>

#include "job_fixture.hpp"

namespace pz::app::test {
namespace {

using ZipCommands = JobTest;
using ZipJobs = JobTest;

// Builds a ZIP by running the zip tool in dir/src, so `members` are paths relative to src; -X
// leaves out extra file attributes, and `flags` goes before the archive name (for example "-P
// right" encrypts). A nonzero exit fails the test, but the path is returned either way.
fs::path make_zip(const TempDir& dir, const std::string& name, const std::string& members, const std::string& flags = "") {
  const fs::path src = dir / "src";
  // The archive name is quoted for the shell but `members` is passed raw, so it can carry options
  // and several names, as in "-r Photos" or "one.txt two.txt".
  EXPECT_EQ(run("zip -q -X " + flags + " " + sh_quote(str(dir / name)) + " " + members, src), 0);
  return dir / name;
}

TEST_F(ZipCommands, ListingSmartDestinationAndPasswordErrors) {
  PZ_REQUIRE_TOOL("zip");
  write_file(dir / "src" / "Photos" / "a.jpg", "aaaa");
  write_file(dir / "src" / "Photos" / "b.jpg", "bb");
  const auto photos = make_zip(dir, "Photos.zip", "-r Photos");
  // A JSON null password means no password is given.
  auto listed = test::invoke(state, "list_archive", {{"path", str(photos)}, {"password", nullptr}});
  ASSERT_TRUE(listed.is_json()) << listed.reply.json;
  // Only the prefix is checked: the folder entry comes first with size and packed 0, and the
  // packed sizes of the two files after it are not pinned.
  EXPECT_TRUE(listed.json().starts_with(R"({"format":"zip","entries":[{"path":"Photos","size":0,"packed":0,"is_dir":true,"encrypted":false},)"))
      << listed.json();
  // Three entries: the Photos folder and the two files that -r added.
  EXPECT_EQ(listed.value()["entries"].size(), 3u);

  const std::string x = str(dir.path());
  // A folder named Photos now exists beside the archive, yet the expected reply still gives
  // x/Photos as the folder and x as smart.
  fs::create_directory(dir / "Photos");
  test::expect_json(test::invoke(state, "smart_destination", {{"path", str(photos)}}),
                    json({{"folder", x + "/Photos"}, {"here", x}, {"smart", x}}).dump());

  // An empty ZIP is its end-of-central-directory record alone.
  write_file(dir / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // With no entries at all, the folder is the file name less .zip, and smart is still the
  // archive's own folder.
  test::expect_json(test::invoke(state, "smart_destination", {{"path", x + "/empty.zip"}}),
                    json({{"folder", x + "/empty"}, {"here", x}, {"smart", x}}).dump());

  write_file(dir / "src" / "secret.txt", "classified");
  const auto locked = make_zip(dir, "locked.zip", "secret.txt", "-P right");
  // Testing the encrypted archive with no password ends the job as failed, with the need-password
  // code in the status and not as an error reply.
  const json need = test::wait_for_job(state, test::start_job(state, "start_test", {{"path", str(locked)}}));
  EXPECT_EQ(need["state"], "failed");
  EXPECT_EQ(need["code"], "need-password");
  EXPECT_EQ(need["message"], "This archive is password-protected");
  // With the right password, the preview reply is the entry's raw bytes; on failure its JSON is
  // printed instead.
  auto preview = test::invoke(state, "preview_entry", {{"path", str(locked)}, {"entry", "secret.txt"}, {"password", "right"}});
  ASSERT_EQ(preview.reply.kind, shell::Reply::Kind::Bytes) << preview.reply.json;
  EXPECT_EQ(std::string(preview.reply.bytes.begin(), preview.reply.bytes.end()), "classified");
  // The same entry with a wrong password gives an error record.
  test::expect_error_record(
      test::invoke(state, "preview_entry", {{"path", str(locked)}, {"entry", "secret.txt"}, {"password", "wrong"}}),
      R"({"code":"wrong-password","message":"Wrong password"})");

  // The options array is positional, as these tests use it: password, entry selection (null for
  // all), conflict handling, keep_going.
  const auto extract_id = test::start_job(
      state, "start_extract",
      {{"path", str(locked)}, {"dest", x + "/out"}, {"options", json::array({"right", nullptr, "rename", false})}});
  // An empty failed list means every entry came out.
  EXPECT_EQ(test::job_result(state, extract_id).dump(), json({{"dest", x + "/out"}, {"failed", json::array()}}).dump());
  EXPECT_EQ(read_file(dir / "out" / "secret.txt"), "classified");
}

TEST_F(ZipJobs, RepairRebuildsADamagedZip) {
  PZ_REQUIRE_TOOL("zip");
  write_file(dir / "src" / "one.txt", "first file");
  write_file(dir / "src" / "two.txt", "second file");
  const auto archive = make_zip(dir, "broken.zip", "one.txt two.txt");
  // Cut into the central directory: the local entries stay readable.
  fs::resize_file(archive, fs::file_size(archive) - 30);

  // The truncated archive lists as an error record carrying the corrupt code, not as entries.
  const json listed = test::invoke(state, "list_archive", {{"path", str(archive)}}).value();
  EXPECT_EQ(listed["code"], "corrupt") << listed.dump();
  EXPECT_EQ(listed["message"], "The archive is damaged or incomplete. Try Repair.");

  const auto id = test::start_job(state, "start_repair", {{"path", str(archive)}});
  const json status = test::wait_for_job(state, id);
  ASSERT_EQ(status["state"], "done") << status.dump();
  EXPECT_EQ(status["kind"], "repair");
  const json result = status["result"];
  // Both local entries are recovered and none are lost.
  EXPECT_EQ(result["recovered"], 2);
  EXPECT_EQ(result["lost"], json::array());
  const fs::path output = result["output"].get<std::string>();
  EXPECT_TRUE(fs::exists(output));
  // Repair writes a new file and leaves the damaged archive's path untouched.
  EXPECT_NE(output, archive);
  const json rebuilt = test::invoke(state, "list_archive", {{"path", str(output)}}).value();
  EXPECT_EQ(rebuilt["entries"].size(), 2u) << rebuilt.dump();
}

// Extracting or previewing a plain entry beside an encrypted one needs no
// password, with keep_going or without; the encrypted entry is not touched.
TEST_F(ZipJobs, SelectedEntryBesideAnEncryptedOne) {
  PZ_REQUIRE_TOOL("zip");
  write_file(dir / "src" / "a.txt", "secret alpha");
  write_file(dir / "src" / "b.txt", "plain bravo");
  // Running zip twice on the same name adds to the archive, so a.txt is encrypted and b.txt, added
  // without -P, is not.
  make_zip(dir, "mixed.zip", "a.txt", "-P secret");
  const auto archive = make_zip(dir, "mixed.zip", "b.txt");
  // Each keep_going value extracts into its own folder, so one pass's files cannot satisfy the
  // other's checks.
  for (bool keep_going : {false, true}) {
    const std::string dest = str(dir / (keep_going ? "kept" : "strict"));
    const auto id = test::start_job(
        state, "start_extract",
        {{"path", str(archive)}, {"dest", dest}, {"options", json::array({nullptr, {"b.txt"}, "replace", keep_going})}});
    EXPECT_EQ(test::job_result(state, id).dump(), json({{"dest", dest}, {"failed", json::array()}}).dump());
    EXPECT_EQ(read_file(fs::path(dest) / "b.txt"), "plain bravo");
    // a.txt being absent shows the encrypted entry was skipped and not written.
    EXPECT_FALSE(fs::exists(fs::path(dest) / "a.txt"));
  }
  auto preview = test::invoke(state, "preview_entry", {{"path", str(archive)}, {"entry", "b.txt"}, {"password", nullptr}});
  ASSERT_EQ(preview.reply.kind, shell::Reply::Kind::Bytes) << preview.reply.json;
  EXPECT_EQ(std::string(preview.reply.bytes.begin(), preview.reply.bytes.end()), "plain bravo");
}

// The test and the extraction count each archive byte once: their progress
// ends at the archive's size, less a data descriptor per entry at most (the
// polls of wait_for_job see it never pass the total on the way).
TEST_F(ZipJobs, TestAndExtractionProgressEndsAtTheArchiveSize) {
  // Three files, compressible text, incompressible noise and a tiny one, are why each job must
  // report ok == 3.
  write_file(dir / "src" / "text.txt", std::string(200000, 't'));
  write_file(dir / "src" / "noise.bin", pseudo_random(150000));
  write_file(dir / "src" / "small.txt", "small");
  struct Case {
    const char* name;
    const char* tool;
    std::string command;  // run in src/
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {"stored.zip", "zip", "zip -q -0 ../stored.zip *", {}},
      {"deflated.zip", "zip", "zip -q ../deflated.zip *", {}},
      {"descriptors.zip", "zip", "zip -q - * | cat > ../descriptors.zip", {}},
      {"zip64.zip", "zip", "zip -q -fz ../zip64.zip *", {}},
      {"zipcrypto.zip", "zip", "zip -q -P secret ../zipcrypto.zip *", "secret"},
      {"aes.zip", "7zz", "7zz a -tzip -psecret -mem=AES256 ../aes.zip . >/dev/null", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing tool skips only this case.
    PZ_CASE_REQUIRES_TOOL(c.tool);
    ASSERT_EQ(run(c.command, dir / "src"), 0) << c.command;
    const std::string archive = str(dir / c.name);
    const json password = c.password ? json(*c.password) : json(nullptr);
    // The file's size is the expected progress total for both jobs.
    const std::uint64_t size = fs::file_size(archive);
    const json tested = test::wait_for_job(
        state, test::start_job(state, "start_test", {{"path", archive}, {"password", password}}));
    ASSERT_EQ(tested["state"], "done") << tested.dump();
    EXPECT_EQ(tested["result"]["ok"], 3);
    const json extracted = test::wait_for_job(
        state, test::start_job(state, "start_extract",
                               {{"path", archive},
                                {"dest", str(dir / (std::string("out-") + c.name))},
                                {"options", json::array({password, nullptr, "replace", false})}}));
    ASSERT_EQ(extracted["state"], "done") << extracted.dump();
    for (const json& status : {tested, extracted}) {
      EXPECT_EQ(status["progress"]["total"], size);
      // Progress may fall short of the size by up to 24 bytes per entry, 72 for the three entries;
      // a 400000-byte archive passes with done at 399928 or more.
      EXPECT_GE(status["progress"]["done"].get<std::uint64_t>() + 3 * 24, size) << status.dump();
    }
  }
}

}  // namespace
}  // namespace pz::app::test
