// Commands and jobs on real archives made at test time with the peer tools.
#include <filesystem>

#include <gtest/gtest.h>

#include "job_fixture.hpp"

namespace pz::app::test {
namespace {

using ArchiveCommands = JobTest;
using ArchiveJobs = JobTest;

// /x/<name> made by GNU tar from the files given (relative to a source folder).
fs::path make_tar(const TempDir& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& flags = "cf") {
  // The source folder is named after the archive, so several archives made in one TempDir never
  // share member files.
  const fs::path src = dir / ("src-" + name);
  fs::create_directories(src);
  std::string members;
  for (const auto& [path, content] : files) {
    // A path ending in a slash becomes an empty folder. Any other path becomes a file holding the
    // given content.
    if (path.ends_with('/')) {
      fs::create_directories(src / path);
    } else {
      write_file(src / path, content);
    }
    // Members are quoted for the shell and named one by one. With --no-recursion a folder member
    // does not pull in its contents, so the archive holds exactly the listed entries in this
    // order.
    members += " " + pz::test::sh_quote(path);
  }
  // With no files the member list would be empty, so tar reads its names from /dev/null and makes
  // an empty archive.
  if (files.empty()) members = " -T /dev/null";
  // flags picks the tar mode, for example "czf" for a gzip-compressed archive. tar runs inside src
  // so member paths stay relative. A failing tar is recorded as a test failure, but the path is
  // still returned.
  EXPECT_EQ(run("tar " + flags + " " + pz::test::sh_quote(str(dir / name)) + " --no-recursion" + members, src), 0);
  return dir / name;
}

// Lists a two-entry tar and checks the exact JSON text. Then it previews one entry as raw bytes
// and checks the errors for a missing entry, an oversized entry and a file that is not an archive.
TEST_F(ArchiveCommands, ListAndPreviewATar) {
  PZ_REQUIRE_TOOL("tar");
  const fs::path tar = make_tar(dir, "a.tar", {{"docs/", ""}, {"docs/a.txt", "hello"}});
  auto o = test::invoke(state, "list_archive", {{"path", str(tar)}});
  ASSERT_TRUE(o.is_json()) << o.reply.json << o.reply.text;
  const json listing = o.value();
  EXPECT_EQ(listing["format"], "tar");
  // The entries docs/ and docs/a.txt give two entries. The folder is listed as "docs" without its
  // slash, as the text check below shows.
  ASSERT_EQ(listing["entries"].size(), 2u);
  EXPECT_EQ(listing["entries"][1]["path"], "docs/a.txt");
  EXPECT_EQ(listing["entries"][1]["size"], 5);
  // archive_size is the size of the archive file itself, not the sum of entry sizes.
  EXPECT_EQ(listing["archive_size"], fs::file_size(tar));
  // Declared field order, not byte order.
  const std::string& text = o.json();
  EXPECT_TRUE(text.starts_with("{\"format\":\"tar\",\"entries\":[{\"path\":\"docs\",\"size\":0,\"packed\":")) << text;
  EXPECT_NE(text.find(",\"is_dir\":true,\"encrypted\":false},"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("],\"encrypted\":false,\"solid\":false,\"archive_size\":" + std::to_string(fs::file_size(tar)) + "}"))
      << text;

  // A null password passes the argument checks; the next call leaves the key out altogether.
  auto preview = test::invoke(state, "preview_entry", {{"path", str(tar)}, {"entry", "docs/a.txt"}, {"password", nullptr}});
  ASSERT_EQ(preview.reply.kind, shell::Reply::Kind::Bytes);
  EXPECT_EQ(std::string(preview.reply.bytes.begin(), preview.reply.bytes.end()), "hello");
  auto missing = test::invoke(state, "preview_entry", {{"path", str(tar)}, {"entry", "nope"}});
  ASSERT_EQ(missing.reply.kind, shell::Reply::Kind::ErrorRecord);
  // An entry name that is not in the archive gives an error record with code other, not io.
  EXPECT_EQ(missing.value()["code"], "other");

  // An entry above the preview limit is refused without being read.
  const fs::path sparse_src = dir / "src-sparse";
  fs::create_directories(sparse_src);
  write_file(sparse_src / "huge.bin", "");
  // resize_file grows the file without writing data, and tar -S stores it as sparse. The archive
  // stays small while the entry's listed size is large.
  fs::resize_file(sparse_src / "huge.bin", 209'715'201);
  ASSERT_EQ(run("tar -S -cf ../sparse.tar huge.bin", sparse_src), 0);
  auto too_big = test::invoke(state, "preview_entry", {{"path", str(dir / "sparse.tar")}, {"entry", "huge.bin"}});
  ASSERT_EQ(too_big.reply.kind, shell::Reply::Kind::ErrorRecord);
  // The oversized entry is refused with the same code as a missing one.
  EXPECT_EQ(too_big.value()["code"], "other") << too_big.json();

  write_file(dir / "plain.txt", "no archive here");
  test::expect_error_record(test::invoke(state, "list_archive", {{"path", str(dir / "plain.txt")}}),
                            R"({"code":"unsupported","message":"Not a supported archive"})");
}

// Checks the folder, here and smart destinations offered for several archive shapes: one top
// folder, several loose files, one loose file, a compressed tar holding one folder, and a tar
// mixing an absolute entry with a relative one.
TEST_F(ArchiveCommands, SmartDestination) {
  PZ_REQUIRE_TOOL("tar");
  const std::string x = str(dir.path());
  // The serialized text is compared whole, so key order and escaping both count.
  auto smart = [&](const fs::path& archive) {
    auto o = test::invoke(state, "smart_destination", {{"path", str(archive)}});
    EXPECT_TRUE(o.is_json()) << o.reply.json << o.reply.text;
    return o.json();
  };
  // json's default object keeps keys sorted, so the expected text reads folder, here, smart.
  auto answer = [](const std::string& folder, const std::string& here, const std::string& smart_dest) {
    return json{{"folder", folder}, {"here", here}, {"smart", smart_dest}}.dump();
  };

  fs::create_directory(dir / "Photos");
  const auto photos = make_tar(dir, "Photos.tar", {{"Photos/", ""}, {"Photos/a.jpg", "a"}, {"Photos/b.jpg", "b"}});
  // With a single top folder named like the archive, folder is x/Photos even though that folder
  // already exists, and smart is x. The loose-file cases below step to a free name instead.
  EXPECT_EQ(smart(photos), answer(x + "/Photos", x, x));

  fs::create_directory(dir / "data");
  const auto data = make_tar(dir, "data.tar", {{"a.txt", "a"}, {"b.txt", "b"}});
  // Two loose files: folder becomes data (2) because data already exists, and smart is that same
  // new folder.
  EXPECT_EQ(smart(data), answer(x + "/data (2)", x, x + "/data (2)"));

  fs::create_directory(dir / "one");
  const auto one = make_tar(dir, "one.tar", {{"note.txt", "n"}});
  // A single loose file can go straight into x, so smart is x while folder still steps to one (2).
  EXPECT_EQ(smart(one), answer(x + "/one (2)", x, x));

  const auto docs = make_tar(dir, "docs.tar.gz", {{"docs/", ""}}, "czf");
  // The archive holds only the folder docs. Both the .tar and .gz suffixes are dropped from the
  // base name.
  EXPECT_EQ(smart(docs), answer(x + "/docs", x, x));

  // An absolute entry adds no top-level name but still makes a single root.
  const fs::path abs_src = dir / "abs";
  write_file(abs_src / "f", "f");
  write_file(dir / "src-mixed" / "a", "a");
  fs::create_directory(dir / "mixed");
  // tar -P keeps the leading slash of the absolute member path; the listing below confirms the
  // first entry is stored absolute.
  ASSERT_EQ(run("tar -P -cf ../mixed.tar " + pz::test::sh_quote(str(abs_src / "f")) + " a", dir / "src-mixed"), 0);
  const json mixed = test::invoke(state, "list_archive", {{"path", x + "/mixed.tar"}}).value();
  ASSERT_EQ(mixed["entries"][0]["path"], str(abs_src / "f")) << mixed.dump();
  // The existing mixed folder is not stepped to a new name here, as with Photos.
  EXPECT_EQ(smart(dir / "mixed.tar"), answer(x + "/mixed", x, x));

  // A missing archive gives an io error record. detect_format, by contrast, answers null for a
  // missing file.
  auto failed = test::invoke(state, "smart_destination", {{"path", x + "/missing.tar"}});
  ASSERT_EQ(failed.reply.kind, shell::Reply::Kind::ErrorRecord);
  EXPECT_EQ(failed.value()["code"], "io");
}

TEST_F(ArchiveJobs, ExtractTestAndRepairATarGz) {
  PZ_REQUIRE_TOOL("tar");
  const auto archive = make_tar(dir, "Backup.tar.gz", {{"top/", ""}, {"top/a.txt", "alpha"}, {"b.txt", "beta"}}, "czf");

  const std::string dest = str(dir / "out");
  // start_job returns the job id, and job_result polls until the job is done and returns its
  // result object.
  const auto extract_id = test::start_job(
      state, "start_extract", {{"path", str(archive)}, {"dest", dest}, {"options", {{"overwrite", "rename"}}}});
  // An empty failed array means every entry was written.
  EXPECT_EQ(test::job_result(state, extract_id).dump(), json({{"dest", dest}, {"failed", json::array()}}).dump());
  EXPECT_EQ(read_file(dir / "out" / "top" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(dir / "out" / "b.txt"), "beta");

  const auto test_id = test::start_job(state, "start_test", {{"path", str(archive)}});
  // ok is 2 for an archive of three entries, so the folder entry top is not among those counted.
  EXPECT_EQ(test::job_result(state, test_id).dump(), R"({"bad":[],"ok":2})");

  // Not a ZIP: the readable entries go into a new folder beside the archive.
  fs::create_directory(dir / "Backup (recovered)");
  // Backup (recovered) already exists, so the output steps to the (2) name. recovered is null for
  // this format.
  const auto repair_id = test::start_job(state, "start_repair", {{"path", str(archive)}, {"password", nullptr}});
  const std::string folder = str(dir / "Backup (recovered) (2)");
  EXPECT_EQ(test::job_result(state, repair_id).dump(),
            json({{"lost", json::array()}, {"output", folder}, {"recovered", nullptr}}).dump());
  EXPECT_EQ(read_file(fs::path(folder) / "top" / "a.txt"), "alpha");

  // A damaged archive: what could not be read is listed as "name: message" and the job is still done.
  const auto broken = make_tar(dir, "broken.tar.gz", {{"first.txt", "1"}, {"second.bin", pz::test::pseudo_random(200000)}}, "czf");
  // Halving the file cuts the gzip stream partway through the large pseudo-random entry.
  // first.txt, stored before it, can still be read.
  fs::resize_file(broken, fs::file_size(broken) / 2);
  const json salvage = test::job_result(state, test::start_job(state, "start_repair", {{"path", str(broken)}}));
  EXPECT_EQ(salvage["output"], str(dir / "broken (recovered)"));
  EXPECT_EQ(salvage["recovered"], nullptr);
  ASSERT_FALSE(salvage["lost"].empty()) << salvage.dump();
  // Each lost item starts with the entry name followed by a colon and a space.
  EXPECT_TRUE(salvage["lost"][0].get<std::string>().starts_with("second.bin: ")) << salvage.dump();
  EXPECT_EQ(read_file(dir / "broken (recovered)" / "first.txt"), "1");
}

}  // namespace
}  // namespace pz::app::test
