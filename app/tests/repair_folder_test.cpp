// The repair of an archive that is not a ZIP extracts into a folder that it
// makes new, beside the archive, and takes that folder away again when the
// extraction gives nothing.
#include <filesystem>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "paths.hpp"
#include "test_support.hpp"

namespace pz::app {
namespace {

namespace fs = std::filesystem;
using pz::test::run;
using pz::test::TempDir;
using pz::test::write_file;
using nlohmann::json;
using test::str;

TEST(RepairFolder, CreatedNewBesideWhateverIsThere) {
  TempDir dir;
  fs::create_directory(dir / "a");
  write_file(dir / "b", "a file");
  fs::create_symlink(dir / "nowhere", dir / "c");
  write_file(dir / "c (2)", "taken too");
  const struct {
    const char* wanted;
    const char* made;
  } cases[] = {{"free", "free"}, {"a", "a (2)"}, {"b", "b (2)"}, {"c", "c (3)"}};
  for (const auto& c : cases) {
    auto made = create_free_folder(dir / c.wanted, *Job::create());
    ASSERT_TRUE(made) << c.wanted;
    EXPECT_EQ(*made, dir / c.made);
    EXPECT_TRUE(fs::is_directory(*made) && fs::is_empty(*made)) << c.made;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // Every numbered name would reach the system as "a": refused at once.
  auto nul = create_free_folder(dir / std::string("a\0x", 3), *Job::create());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().os_code, EINVAL);
  auto job = Job::create();
  job->cancel();
  auto cancelled = create_free_folder(dir / "a", *job);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancellation());
}

TEST(RepairFolder, LinkInTheWayIsPassedOverAndAFailedSalvageLeavesNoFolder) {
  AppState state({});
  TempDir dir;
  write_file(dir / "src" / "a.txt", "alpha");
  if (pz::test::case_has_tool("tar")) {
    ASSERT_EQ(run("tar czf Backup.tar.gz -C src a.txt", dir.path()), 0);
    fs::create_symlink(dir / "elsewhere", dir / "Backup (recovered)");
    const json salvage =
        test::job_result(state, test::start_job(state, "start_repair", {{"path", str(dir / "Backup.tar.gz")}}));
    EXPECT_EQ(salvage["output"], str(dir / "Backup (recovered) (2)"));
    EXPECT_EQ(pz::test::read_file(dir / "Backup (recovered) (2)" / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  }

  // An archive that cannot be read without its password: the job fails and
  // the folder it made is gone again.
  if (pz::test::case_has_tool("7zz")) {
    ASSERT_EQ(run("7zz a -bd -psecret -mhe=on Locked.7z src/a.txt > /dev/null", dir.path()), 0);
    const json status =
        test::wait_for_job(state, test::start_job(state, "start_repair", {{"path", str(dir / "Locked.7z")}}));
    EXPECT_EQ(status["state"], "failed") << status.dump();
    EXPECT_FALSE(fs::exists(dir / "Locked (recovered)"));
  }
  test::wait_for_workers();
}

}  // namespace
}  // namespace pz::app
