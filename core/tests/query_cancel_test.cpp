// Listings and preview reads end with Cancelled soon after their job is
// cancelled: before they begin, in the middle of a long decode, and inside
// each format's own loops over entries and data.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "format.hpp"
#include "rar/rar_format.hpp"
#include "rar_support.hpp"
#include "read.hpp"
#include "sevenz/entries.hpp"
#include "sevenz/sevenz_format.hpp"
#include "test_support.hpp"
#include "zip/archive.hpp"
#include "zip/zip_format.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

JobRef cancelled_job() {
  auto job = Job::create();
  job->cancel();
  return job;
}

// Runs `operation` on a thread of its own and cancels `job` once the
// operation has had a moment to get under way; answers the operation's error
// kind (none: it succeeded). `stopped` is false when the operation was still
// at work a minute after the cancel (it is then left to run).
template <class Operation>
std::optional<CoreError::Kind> cancel_under_way(Job& job, const Operation& operation, bool& stopped) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::optional<CoreError::Kind> kind;
  std::thread worker([&] {
    auto r = operation();
    std::lock_guard lock(m);
    if (!r) kind = r.error().kind;
    finished = true;
    cv.notify_all();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  job.cancel();
  {
    std::unique_lock lock(m);
    stopped = cv.wait_for(lock, std::chrono::minutes(1), [&] { return finished; });
  }
  if (!stopped) {
    worker.detach();  // the test has failed; do not wait for minutes more
    return std::nullopt;
  }
  worker.join();
  return kind;
}

TEST(QueryCancel, ALongDecodeStopsSoonAfterTheCancel) {
  TempDir dir;
  const fs::path slow = test::slow_tar_bz2(dir.path());
  ASSERT_FALSE(slow.empty());
  {
    auto job = Job::create();
    bool stopped = false;
    const auto kind = cancel_under_way(*job, [&] { return read::list(slow, std::nullopt, job); }, stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(kind, CoreError::Kind::Cancelled);
  }
  {
    auto job = Job::create();
    bool stopped = false;
    const auto kind = cancel_under_way(
        *job, [&] { return read::read_entry(slow, "after.txt", std::nullopt, 1024, job); }, stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(kind, CoreError::Kind::Cancelled);
  }
}

// Every format, listed and read with a job cancelled from the start.
TEST(QueryCancel, EveryFormatEndsWithCancelled) {
  TempDir dir;
  test::write_file(dir / "src/a.txt", "the entry read");
  test::write_file(dir / "src/docs/b.txt", "another entry");
  struct Maker {
    std::string name, command;
    const char* tool;
  };
  const std::vector<Maker> makers = {
      {"a.zip", "zip -qr ../a.zip a.txt docs", "zip"},
      {"a.7z", "7zz a -t7z ../a.7z a.txt docs > /dev/null", "7zz"},
      {"a.rar", "rar a -idq -r ../a.rar a.txt docs", "rar"},
      {"a.tar", "tar -cf ../a.tar a.txt docs", "tar"},
      {"a.tar.gz", "tar -czf ../a.tar.gz a.txt docs", "gzip"},
      {"a.tar.xz", "tar -cJf ../a.tar.xz a.txt docs", "xz"},
      {"a.tar.zst", "tar -cf - a.txt docs | zstd -q -o ../a.tar.zst", "zstd"},
      {"a.tar.bz2", "tar -cjf ../a.tar.bz2 a.txt docs", "bzip2"},
      {"a.txt.gz", "gzip -c a.txt > ../a.txt.gz", "gzip"},
      {"a.txt.xz", "xz -c a.txt > ../a.txt.xz", "xz"},
      {"a.txt.zst", "zstd -q -c a.txt > ../a.txt.zst", "zstd"},
      {"a.txt.bz2", "bzip2 -c a.txt > ../a.txt.bz2", "bzip2"},
  };
  for (const auto& [name, command, tool] : makers) {
    PZ_CASE_REQUIRES_TOOL(tool);
    ASSERT_EQ(test::run(command, dir / "src"), 0) << name;
    const fs::path archive = dir / name;
    const std::string entry = "a.txt";  // a single stream's one entry is read whatever the name
    auto listed = read::list(archive, std::nullopt, cancelled_job());
    ASSERT_FALSE(listed) << name;
    EXPECT_EQ(listed.error().kind, CoreError::Kind::Cancelled) << name;
    auto read = read::read_entry(archive, entry, std::nullopt, 1024, cancelled_job());
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind, CoreError::Kind::Cancelled) << name;
    // The same with a job left alone.
    auto sound_list = read::list(archive, std::nullopt, Job::create());
    ASSERT_TRUE(sound_list) << name << ": " << sound_list.error().display();
    auto sound_read = read::read_entry(archive, entry, std::nullopt, 1024, Job::create());
    ASSERT_TRUE(sound_read) << name << ": " << sound_read.error().display();
    EXPECT_EQ(std::string(sound_read->begin(), sound_read->end()), "the entry read") << name;
  }
  auto detected = format::detect(dir / "a.tar.gz", *cancelled_job());
  ASSERT_FALSE(detected);
  EXPECT_TRUE(detected.error().is_cancellation());
}

// The formats' own tests of the flag, over an input that does not test it:
// the ZIP directory as it is parsed, the data of a 7z folder as it is
// decoded, the RAR library's headers and data.
TEST(QueryCancel, EachFormatTestsTheFlagItself) {
  TempDir dir;
  test::write_file(dir / "src/a.txt", std::string(100000, 'a'));
  test::write_file(dir / "src/b.txt", std::string(100000, 'b'));

  if (test::case_has_tool("zip")) {
    ASSERT_EQ(test::run("zip -q ../a.zip a.txt b.txt", dir / "src"), 0);
    auto opened = format::open_input(dir / "a.zip");
    ASSERT_TRUE(opened);
    auto zip = zip::ZipArchive::open(*opened->input, opened->len, cancelled_job().get());
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip::core_error(zip.error()).kind, CoreError::Kind::Cancelled);
    auto zip_list =
        zip::zip_format().list({{}, ArchiveFormat::Zip, opened->input.get(), opened->len}, std::nullopt, *cancelled_job());
    ASSERT_FALSE(zip_list);
    EXPECT_EQ(zip_list.error().kind, CoreError::Kind::Cancelled);
    auto zip_read = zip::zip_format().read_entry({{}, ArchiveFormat::Zip, opened->input.get(), opened->len}, "b.txt",
                                                 std::nullopt, 1 << 20, *cancelled_job());
    ASSERT_FALSE(zip_read);
    EXPECT_EQ(zip_read.error().kind, CoreError::Kind::Cancelled);
  }

  if (test::case_has_tool("7zz")) {
    ASSERT_EQ(test::run("7zz a -t7z ../a.7z a.txt b.txt > /dev/null", dir / "src"), 0);
    auto opened = format::open_input(dir / "a.7z");
    ASSERT_TRUE(opened);
    auto sevenz = sevenz::Archive::open(*opened->input, opened->len, std::nullopt);
    ASSERT_TRUE(sevenz);
    auto sevenz_read = sevenz::read_file_data(*sevenz, 1, *cancelled_job());
    ASSERT_FALSE(sevenz_read);
    EXPECT_EQ(sevenz::core_error(sevenz_read.error()).kind, CoreError::Kind::Cancelled);
    EXPECT_TRUE(sevenz::read_file_data(*sevenz, 1, *Job::create()));
  }

  if (test::case_has_tool("rar")) {
    test::rar::make_rar_of(dir / "src", dir / "a.rar", "", {"a.txt", "b.txt"});
    auto rar_list = rar::rar_format().list({dir / "a.rar", ArchiveFormat::Rar}, std::nullopt, *cancelled_job());
    ASSERT_FALSE(rar_list);
    EXPECT_EQ(rar_list.error().kind, CoreError::Kind::Cancelled);
    auto rar_read = rar::rar_format().read_entry({dir / "a.rar", ArchiveFormat::Rar}, "b.txt", std::nullopt, 1 << 20,
                                                 *cancelled_job());
    ASSERT_FALSE(rar_read);
    EXPECT_EQ(rar_read.error().kind, CoreError::Kind::Cancelled);
  }
}

}  // namespace
}  // namespace pz
