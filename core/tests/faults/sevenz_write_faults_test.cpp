// A write that fails in the middle of a solid 7z block while the block is
// decoded ahead of the writing: the same failures, in the same order, and
// the same files left as when each folder is decoded in its turn.
#include <gtest/gtest.h>

#include <cerrno>

#include "helper_threads.hpp"
#include "read.hpp"
#include "system_call_faults.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::fail_call;
using test::TempDir;

const std::string kNoSpace = "No space left on device (os error 28)";

// The files below `root`, path -> content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::read_file(e.path());
  return out;
}

struct Outcome {
  std::string result;  // the error, or the failures one per line
  std::map<std::string, std::string> files;
};

// Extracts with the `nth` write to a file failing; `in_turn`: without the
// thread that decodes ahead (the first helper thread an extraction starts).
Outcome extract_failing(const fs::path& archive, const fs::path& out, int nth, bool keep_going, bool in_turn) {
  fs::remove_all(out);
  Outcome o;
  {
    test::CallFailures failures;
    fail_call(Call::Write, ENOSPC, nth);
    if (in_turn) testing::fail_helper_thread_starts(1);
    auto r = read::extract(archive, out, ExtractOptions{.keep_going = keep_going}, Job::create());
    testing::fail_helper_thread_starts(0);
    if (!r)
      o.result = "error: " + r.error().display();
    else
      for (const Failure& f : *r) o.result += f.name + ": " + f.message + "\n";
  }
  o.files = files_below(out);
  return o;
}

TEST(SevenZWriteFaults, AFailingWriteInsideASolidBlockFailsAsInTurn) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < (2 << 20); ++i) text += "entry " + std::to_string(i * 7919 % 10007) + " of the text\n";
  for (int i = 0; i < 300; ++i)
    test::write_file(dir / "src" / ("d" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".txt"),
                     text.substr(static_cast<std::size_t>(i) * 613, 1500 + i % 700));
  test::write_file(dir / "src" / "large.txt", text);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mx1 -ms=on x.7z src", dir.path()), 0);
  const auto source = files_below(dir.path());  // the archive and the files
  // The first file, two in the middle, and (past the 300 small ones) a
  // piece in the middle of the large one.
  for (int nth : {1, 120, 299, 304}) {
    for (bool keep_going : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(nth) + (keep_going ? ", keep going" : ""));
      const Outcome ahead = extract_failing(dir / "x.7z", dir / "ahead", nth, keep_going, false);
      const Outcome in_turn = extract_failing(dir / "x.7z", dir / "in-turn", nth, keep_going, true);
      EXPECT_EQ(ahead.result, in_turn.result);
      EXPECT_TRUE(ahead.files == in_turn.files) << ahead.files.size() << " files, in turn " << in_turn.files.size();
      // Every file left is whole, and the one whose write failed is not there.
      for (const auto& [path, content] : ahead.files) EXPECT_TRUE(content == source.at(path)) << path;
      if (keep_going) {
        ASSERT_EQ(ahead.result.find('\n'), ahead.result.size() - 1) << ahead.result;  // one failure
        EXPECT_TRUE(ahead.result.ends_with(": " + kNoSpace + "\n")) << ahead.result;
        EXPECT_EQ(ahead.files.size(), source.size() - 2);  // less the archive and the failed file
        EXPECT_FALSE(ahead.files.contains(ahead.result.substr(0, ahead.result.find(": "))));
      } else {
        EXPECT_TRUE(ahead.result.starts_with("error: " + kNoSpace)) << ahead.result;
        EXPECT_LT(ahead.files.size(), source.size() - 1);
      }
    }
  }
}

}  // namespace
}  // namespace pz
