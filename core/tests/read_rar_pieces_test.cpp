// Jobs at once on one RAR archive cut into numbered pieces: neither reads
// the joined copy before it is whole, and a cancelled join leaves the set to
// the other job. (That they share one join is counted at the system calls,
// in the test program that watches them: faults/open_count_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct LargeSet {
  TempDir dir;
  fs::path first;
  std::vector<std::string> pieces;
  std::string content = test::pseudo_random(24u << 20, 7);

  LargeSet() {
    test::write_file(dir / "src/data.bin", content);
    test::rar::make_rar_of(dir / "src", dir / "whole.rar", "-m0", {"data.bin"});
    fs::create_directory(dir / "set");
    EXPECT_EQ(test::run("split -b 4M -d -a 3 --numeric-suffixes=1 ../whole.rar whole.rar.", dir / "set"), 0);
    first = dir / "set/whole.rar.001";
    pieces = test::files_in(dir / "set");
    EXPECT_GE(pieces.size(), 6u);
  }
};

TEST(ReadRarPieces, TwoJobsAtOnce) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  LargeSet set;

  std::latch start(2);
  CoreResult<TestReport> tested = fail(CoreError::other("not run"));
  CoreResult<std::vector<Failure>> extracted = fail(CoreError::other("not run"));
  std::thread tester([&] {
    start.arrive_and_wait();
    tested = read::test(set.first, std::nullopt, Job::create());
  });
  std::thread extractor([&] {
    start.arrive_and_wait();
    extracted = read::extract(set.dir / "set/whole.rar.002", set.dir / "out", ExtractOptions{}, Job::create());
  });
  tester.join();
  extractor.join();

  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(tested->ok, 1u);
  EXPECT_TRUE(tested->bad.empty());
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_TRUE(extracted->empty());
  EXPECT_TRUE(test::read_file(set.dir / "out/data.bin") == set.content);
  EXPECT_EQ(test::files_in(set.dir / "set"), set.pieces);
}

// A job cancelled while it joins the set (or, when the other job joins
// first, while it waits or tests) leaves the set to the other job, which
// never reads a copy that is not whole.
TEST(ReadRarPieces, AJobCancelledWhileItJoinsLeavesTheSetToTheOther) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  LargeSet set;

  auto cancelled = Job::create();
  std::atomic<bool> ended{false};
  std::latch start(2);
  CoreResult<TestReport> stopped = fail(CoreError::other("not run"));
  CoreResult<TestReport> tested = fail(CoreError::other("not run"));
  std::thread first([&] {
    start.arrive_and_wait();
    stopped = read::test(set.first, std::nullopt, cancelled);
    ended = true;
  });
  // Its first counted bytes are the join's.
  std::thread canceller([&] {
    while (cancelled->done() == 0 && cancelled->snapshot().current.empty() && !ended) std::this_thread::yield();
    cancelled->cancel();
  });
  std::thread second([&] {
    start.arrive_and_wait();
    tested = read::test(set.first, std::nullopt, Job::create());
  });
  first.join();
  canceller.join();
  second.join();

  // Unless it ended before the cancel came.
  if (!stopped) {
    EXPECT_EQ(stopped.error(), CoreError::cancelled());
  }
  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(tested->ok, 1u);
  EXPECT_TRUE(tested->bad.empty());
  EXPECT_EQ(test::files_in(set.dir / "set"), set.pieces);
}

}  // namespace
}  // namespace pz
