#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pz/io.hpp"
#include "job_fixture.hpp"

namespace pz::app::test {
namespace {

using JobResults = JobTest;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST_F(JobResults, SplitAndJoin) {
  const std::string content = pseudo_random(2'500'000);
  write_file(dir / "big.bin", content);
  const auto split_id = test::start_job(state, "start_split", {{"path", str(dir / "big.bin")}, {"partMb", 1}});
  const json parts = test::job_result(state, split_id);
  const json want_parts = {{"parts", {str(dir / "big.bin.001"), str(dir / "big.bin.002"), str(dir / "big.bin.003")}}};
  EXPECT_EQ(parts.dump(), want_parts.dump());
  EXPECT_EQ(fs::file_size(dir / "big.bin.001"), kMiB);
  EXPECT_EQ(test::wait_for_job(state, split_id)["kind"], "split");

  fs::rename(dir / "big.bin", dir / "original.bin");
  const auto join_id = test::start_job(state, "start_join", {{"path", str(dir / "big.bin.002")}});
  const json joined = test::job_result(state, join_id);
  const json want_output = {{"output", str(dir / "big.bin")}};
  EXPECT_EQ(joined.dump(), want_output.dump());
  EXPECT_EQ(read_file(dir / "big.bin"), content);

  // A part size of 0 is refused by the engine: the job fails, the start does not.
  const auto zero_id = test::start_job(state, "start_split", {{"path", str(dir / "original.bin")}, {"partMb", 0}});
  EXPECT_EQ(test::wait_for_job(state, zero_id)["state"], "failed");
}

TEST_F(JobResults, CancelStopsALongJob) {
  {
    // A sparse file far too large to split before the cancel arrives.
    auto f = io::File::create(dir / "huge.bin");
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(f->fd(), static_cast<off_t>(8) << 30), 0);
  }
  const auto id = test::start_job(state, "start_split", {{"path", str(dir / "huge.bin")}, {"partMb", 1}});
  test::expect_json(test::invoke(state, "cancel_job", {{"id", id}}), "null");
  const json status = test::wait_for_job(state, id);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["code"], "cancelled");
  EXPECT_EQ(status["message"], "Cancelled");
}

TEST_F(JobResults, CompressWithAndWithoutVolumes) {
  const std::string data = pseudo_random(3 * kMiB + 1000);
  write_file(dir / "in" / "noise.bin", data);
  write_file(dir / "in" / "note.txt", "hello");

  struct Case {
    json split_mb;
    bool split;
  };
  const std::vector<Case> cases = {{nullptr, false}, {0, false}, {4, false}, {1, true}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dest = dir / ("out" + std::to_string(n++) + ".tar");
    json req = {{"sources", {str(dir / "in")}},
                {"dest", str(dest)},
                {"options", {{"format", "tar"}}},
                {"split_mb", c.split_mb}};
    const auto id = test::start_job(state, "start_compress", {{"req", req}});
    const json status = test::wait_for_job(state, id);
    ASSERT_EQ(status["state"], "done") << status.dump();
    EXPECT_EQ(status["kind"], "compress");
    const json result = status["result"];
    EXPECT_EQ(result["dest"], str(dest));
    EXPECT_EQ(result["original"], data.size() + 5);
    const std::uint64_t size = result["size"];
    EXPECT_GT(size, data.size());
    if (c.split) {
      EXPECT_FALSE(fs::exists(dest));
      ASSERT_EQ(result["parts"].size(), 4u);
      EXPECT_EQ(result["parts"][0], str(dest) + ".001");
      std::uint64_t total = 0;
      for (const auto& p : result["parts"]) total += fs::file_size(p.get<std::string>());
      EXPECT_EQ(total, size);
      // The split restarted the byte count: done is the archive size, not input plus archive.
      EXPECT_EQ(status["progress"]["done"], size);
    } else {
      EXPECT_EQ(result["parts"], json::array());
      EXPECT_EQ(fs::file_size(dest), size);
    }
    const std::string dump = result.dump();
    EXPECT_LT(dump.find("\"dest\""), dump.find("\"original\""));
    EXPECT_LT(dump.find("\"parts\""), dump.find("\"size\""));
  }
}

TEST_F(JobResults, CompressFailureIsAFailedJob) {
  json req = {{"sources", {str(dir / "nothing-here")}}, {"dest", str(dir / "x.zip")}, {"options", {{"format", "rar"}}}, {"split_mb", nullptr}};
  const json status = test::wait_for_job(state, test::start_job(state, "start_compress", {{"req", req}}));
  EXPECT_EQ(status["state"], "failed");
  EXPECT_TRUE(status.contains("code") && status.contains("message"));
}

// Names that say "cancelled" bend no rule: a wrong password is a wrong
// password, and the job's record says so.
TEST_F(JobResults, AWrongPasswordWhateverTheNamesSay) {
  PZ_REQUIRE_TOOL("7zz");
  write_file(dir / "cancelled/cancelled password.txt", pseudo_random(5000, 6));
  const fs::path archive = dir / "Cancelled by the user.7z";
  ASSERT_EQ(pz::test::run("7zz a -psecret " + sh_quote(archive.string()) + " cancelled >/dev/null", dir.path()), 0);
  for (const char* command : {"start_test", "start_extract"}) {
    SCOPED_TRACE(command);
    json args = {{"path", str(archive)}, {"password", "wrong"}};
    if (std::string(command) == "start_extract")
      args = {{"path", str(archive)}, {"dest", str(dir / "out")}, {"options", {{"password", "wrong"}}}};
    const json status = test::wait_for_job(state, test::start_job(state, command, args));
    EXPECT_EQ(status["state"], "failed") << status.dump();
    EXPECT_EQ(status["code"], "wrong-password") << status.dump();
    EXPECT_EQ(status["message"], "Wrong password") << status.dump();
  }
}

}  // namespace
}  // namespace pz::app::test
