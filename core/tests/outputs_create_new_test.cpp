// Split, join and the ZIP repair never empty, replace or remove a file that
// was there before: each output is created new, under a free name, and only
// what the run created is removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "test_support.hpp"
#include "pz/tools.hpp"
#include "write/new_file.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Every file and link in the folder with its content or link target.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    out[name] = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                : e.is_directory() ? "folder"
                                   : test::read_file(e.path());
  }
  return out;
}

// The entries of `after` that `before` does not have, by name.
std::vector<std::string> added(const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, _] : after)
    if (!before.contains(name)) out.push_back(name);
  return out;
}

// Expects every entry of `before` unchanged in `after`.
void expect_kept(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  for (const auto& [name, content] : before) {
    ASSERT_TRUE(after.contains(name)) << name << " was removed";
    EXPECT_EQ(after.at(name), content) << name << " was changed";
  }
}

// The system reads a path up to a NUL: every numbered name would reach it as
// the same taken name, so the search would never end.
TEST(OutputsCreateNew, ANameWithANulIsRefusedAtOnce) {
  TempDir dir;
  write_file(dir / "a", "taken");
  auto made = write::create_new_file(dir / std::string("a\0b.zip", 7), *Job::create());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().os_code, EINVAL);
  EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"a"});
}

TEST(OutputsCreateNew, SplitLeavesOlderPartsAndTakesAFreeStem) {
  const std::string content = test::pseudo_random(2500, 3);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> older;  // name, content ("->x": a link to x)
    std::vector<std::string> parts;
  } cases[] = {
      {"nothing there", {}, {"movie.mkv.001", "movie.mkv.002", "movie.mkv.003"}},
      {"an older set",
       {{"movie.mkv.001", "old one"}, {"movie.mkv.002", "old two"}},
       {"movie (2).mkv.001", "movie (2).mkv.002", "movie (2).mkv.003"}},
      // Its .004 would be read as part of the new three-part set.
      {"a later part", {{"movie.mkv.004", "old four"}}, {"movie (2).mkv.001", "movie (2).mkv.002", "movie (2).mkv.003"}},
      {"a link to nowhere",
       {{"movie.mkv.002", "->nowhere"}, {"movie (2).mkv.001", "taken too"}},
       {"movie (3).mkv.001", "movie (3).mkv.002", "movie (3).mkv.003"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    write_file(t / "movie.mkv", content);
    for (const auto& [name, text] : c.older) {
      if (text.starts_with("->")) fs::create_symlink(text.substr(2), t / name);
      else write_file(t / name, text);
    }
    const auto before = contents(t.path());
    auto parts = tools::split(t / "movie.mkv", 1024, Job::create());
    ASSERT_TRUE(parts) << parts.error().display();
    const auto after = contents(t.path());
    expect_kept(before, after);
    EXPECT_EQ(added(before, after), c.parts);
    std::vector<std::string> returned;
    for (const auto& p : *parts) returned.push_back(p.filename().string());
    EXPECT_EQ(returned, c.parts);
    EXPECT_FALSE(fs::exists(t / "nowhere"));
    // The new set joins back to the input.
    auto joined = tools::join(parts->front(), Job::create());
    ASSERT_TRUE(joined);
    EXPECT_EQ(test::read_file(*joined), content);
  }
}

TEST(OutputsCreateNew, CancelledSplitRemovesOnlyItsOwnParts) {
  TempDir t;
  const fs::path fifo = t / "feed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(t / "feed.001", "old one");
  auto job = Job::create();
  CoreResult<std::vector<fs::path>> result;
  ASSERT_TRUE(test::feed_then_cancel(
      fifo, *job, 2500, [&] { result = tools::split(fifo, 1024, job); },
      [&] { EXPECT_TRUE(fs::exists(t / "feed (2).002")); }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
  EXPECT_EQ(test::files_in(t.path()), (std::vector<std::string>{"feed", "feed.001"}));
  EXPECT_EQ(test::read_file(t / "feed.001"), "old one");
}

// A pipe has no size to plan the set by: the input outgrows it and meets a
// part that was there before. That part stays as it was, and the parts this
// split made are taken away.
TEST(OutputsCreateNew, SplitMeetingATakenPartRemovesOnlyItsOwn) {
  TempDir t;
  const fs::path fifo = t / "feed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(t / "feed.003", "old three");
  CoreResult<std::vector<fs::path>> result;
  std::thread worker([&] { result = tools::split(fifo, 1024, Job::create()); });
  std::ofstream(fifo, std::ios::binary) << test::pseudo_random(2500, 5);
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CoreError::Kind::Io) << result.error().display();
  EXPECT_EQ(test::files_in(t.path()), (std::vector<std::string>{"feed", "feed.003"}));
  EXPECT_EQ(test::read_file(t / "feed.003"), "old three");
}

TEST(OutputsCreateNew, JoinNeverWritesThroughALink) {
  TempDir t;
  write_file(t / "backup.zip.001", "one-");
  write_file(t / "backup.zip.002", "two");
  fs::create_symlink(t / "elsewhere.zip", t / "backup.zip");
  const auto before = contents(t.path());
  auto joined = tools::join(t / "backup.zip.001", Job::create());
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(*joined, t / "backup (2).zip");
  EXPECT_EQ(test::read_file(*joined), "one-two");
  const auto after = contents(t.path());
  expect_kept(before, after);
  EXPECT_EQ(added(before, after), std::vector<std::string>{"backup (2).zip"});
}

TEST(OutputsCreateNew, RepairLeavesAnOlderRepairedArchive) {
  PZ_REQUIRE_TOOL("zip");
  TempDir t;
  write_file(t / "src" / "a.txt", "alpha");
  ASSERT_EQ(test::run("zip -q -X data.zip src/a.txt", t.path()), 0);
  write_file(t / "noise.zip", test::pseudo_random(3000, 9));
  write_file(t / "data (repaired).zip", "an older repair");
  fs::create_symlink(t / "outside.zip", t / "noise (repaired).zip");
  const auto before = contents(t.path());

  auto report = tools::repair_zip(t / "data.zip", std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->output, t / "data (repaired) (2).zip");
  EXPECT_EQ(report->recovered, 1u);

  // Nothing recoverable: the repair removes its own output only.
  auto nothing = tools::repair_zip(t / "noise.zip", std::nullopt, Job::create());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), CoreError::corrupt("No files could be recovered"));

  const auto after = contents(t.path());
  expect_kept(before, after);
  EXPECT_EQ(added(before, after), std::vector<std::string>{"data (repaired) (2).zip"});
  EXPECT_FALSE(fs::exists(t / "outside.zip"));
}

}  // namespace
}  // namespace pz
