// Split into numbered parts and join them back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.hpp"
#include "pz/tools.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::files_in;
using test::TempDir;
using test::write_file;

// Each case splits `size` bytes into `part`-byte pieces. For 2500 with 1024, two full parts take
// 2048 bytes and the third holds 2500 - 2048 = 452. An empty input still yields one empty part.
TEST(Split, PartSizes) {
  const struct {
    std::size_t size;
    std::uint64_t part;
    std::vector<std::uintmax_t> sizes;
  } cases[] = {
      {2500, 1024, {1024, 1024, 452}},
      {2048, 1024, {1024, 1024}},
      {0, 1024, {0}},
      {1000, 4096, {1000}},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string content = test::pseudo_random(c.size, 5);
    write_file(t / "movie.mkv", content);
    auto job = Job::create();
    auto parts = tools::split(t / "movie.mkv", c.part, job);
    ASSERT_TRUE(parts) << parts.error().display();
    ASSERT_EQ(parts->size(), c.sizes.size()) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      // Parts are numbered from 1 with three digits while the count allows it, so the first is
      // movie.mkv.001.
      EXPECT_EQ((*parts)[i], t / ("movie.mkv.00" + std::to_string(i + 1)));
      EXPECT_EQ(fs::file_size((*parts)[i]), c.sizes[i]);
      joined += test::read_file((*parts)[i]);
    }
    // The one extra file is the input itself, which split leaves in place and unchanged.
    EXPECT_EQ(files_in(t.path()).size(), parts->size() + 1);  // nothing else left behind
    EXPECT_EQ(joined, content);
    EXPECT_EQ(test::read_file(t / "movie.mkv"), content);
    EXPECT_EQ(job->total(), c.size);
    EXPECT_EQ(job->done(), c.size);
    // An exact multiple begins one more part, which stays empty and is removed.
    const std::size_t begun = parts->size() + (c.size > 0 && c.size % c.part == 0 ? 1 : 0);
    EXPECT_EQ(job->snapshot().current, "movie.mkv.00" + std::to_string(begun));
  }
}

TEST(Split, PartSizeLimitAndMissingInput) {
  TempDir t;
  write_file(t / "f", "x");
  // The size check runs before the input is opened: a missing file with 1023-byte parts reports
  // the size, not an I/O error. 1024 is the smallest size accepted.
  auto small = tools::split(t / "missing", 1023, Job::create());
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), CoreError::other("Part size is too small"));
  EXPECT_TRUE(tools::split(t / "f", 1024, Job::create()));
  auto missing = tools::split(t / "missing", 1024, Job::create());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreError::Kind::Io);
}

// 1500 parts need four digits, so every part name is padded to that width, from f.0001 to f.1500.
TEST(Split, ManyPartsWidenTheNumbers) {
  TempDir t;
  write_file(t / "f", std::string(1500 * 1024, 'p'));
  auto parts = tools::split(t / "f", 1024, Job::create());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1500u);
  EXPECT_EQ(parts->front(), t / "f.0001");
  EXPECT_EQ(parts->back(), t / "f.1500");
  EXPECT_EQ(files_in(t.path()).size(), 1501u);
}

// Input from a FIFO keeps split waiting mid-way. The second callback expects feed.002 to exist
// then. After the cancel only the FIFO is left, so the parts written so far are removed.
TEST(Split, CancelRemovesThePartsWrittenSoFar) {
  TempDir t;
  const fs::path fifo = t / "feed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto job = Job::create();
  CoreResult<std::vector<fs::path>> result;
  ASSERT_TRUE(test::feed_then_cancel(
      fifo, *job, 2500, [&] { result = tools::split(fifo, 1024, job); },
      [&] { EXPECT_TRUE(fs::exists(t / "feed.002")); }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
  EXPECT_EQ(files_in(t.path()), std::vector<std::string>{"feed"});
}

// Joining may start from any part of the set, here .002. The output name is the part name with its
// number stripped, and a taken name gets " (2)", then " (3)", before the extension.
TEST(Join, WholeSetFromAnyPartUnderAFreeName) {
  TempDir t;
  const std::string content = test::pseudo_random(5000, 11);
  write_file(t / "backup.zip", content);
  ASSERT_TRUE(tools::split(t / "backup.zip", 2048, Job::create()));
  // backup.zip itself is still there: the joined copy takes the next free name.
  auto job = Job::create();
  auto joined = tools::join(t / "backup.zip.002", job);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(*joined, t / "backup (2).zip");
  EXPECT_EQ(test::read_file(*joined), content);
  EXPECT_EQ(job->total(), 5000u);
  EXPECT_EQ(job->done(), 5000u);
  EXPECT_EQ(job->snapshot().current, "backup (2).zip");
  auto third = tools::join(t / "backup.zip.001", Job::create());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, t / "backup (3).zip");

  // Once the original is gone, the stripped name is free and is used as it is.
  fs::remove(t / "backup.zip");
  auto plain = tools::join(t / "backup.zip.001", Job::create());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, t / "backup.zip");
  EXPECT_EQ(test::read_file(*plain), content);
}

// The counter goes before the last extension only: backup.tar.gz becomes backup.tar (2).gz. A name
// with no extension gets the counter at its end.
TEST(Join, Naming) {
  TempDir t;
  write_file(t / "backup.tar.gz.001", "a");
  write_file(t / "backup.tar.gz", "taken");
  write_file(t / "notes.001", "n");
  write_file(t / "notes", "taken");
  auto gz = tools::join(t / "backup.tar.gz.001", Job::create());
  ASSERT_TRUE(gz);
  EXPECT_EQ(*gz, t / "backup.tar (2).gz");
  auto notes = tools::join(t / "notes.001", Job::create());
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, t / "notes (2)");
}

// Join reads .001, .002 and so on, stopping at the first missing number, so .004 is ignored after
// the gap. A two-digit or non-numeric suffix, and a .001 that does not exist, all get the same
// message.
TEST(Join, StopsAtTheFirstGapAndRefusesNonParts) {
  TempDir t;
  write_file(t / "s.zip.001", "one-");
  write_file(t / "s.zip.002", "two");
  write_file(t / "s.zip.004", "four");
  auto joined = tools::join(t / "s.zip.001", Job::create());
  ASSERT_TRUE(joined);
  EXPECT_EQ(test::read_file(*joined), "one-two");
  write_file(t / "x.01", "");
  write_file(t / "x.abc", "");
  for (const char* name : {"x.01", "x.abc", "y.001"}) {
    auto r = tools::join(t / name, Job::create());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), CoreError::other("Pick the .001 file of a split set")) << name;
  }
}

// The job is cancelled before join starts, and the output file it opens is removed, so only the
// part remains.
TEST(Join, CancelRemovesTheOutput) {
  TempDir t;
  write_file(t / "s.bin.001", std::string(3000, 's'));
  auto job = Job::create();
  job->cancel();
  auto r = tools::join(t / "s.bin.001", job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_EQ(files_in(t.path()), std::vector<std::string>{"s.bin.001"});
}

}  // namespace
}  // namespace pz
