// 7z extraction with the folders decoded ahead of the writing: the same
// files, failures and errors as decoding each folder in its turn, and a
// cancel while files are written ends it with nothing half-written left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helper_threads.hpp"
#include "read.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Many small files and a few large ones, text and random bytes, and ELF
// executables (which 7zz puts into a folder of their own, behind BCJ).
void make_corpus(const fs::path& src, int small_files) {
  std::string text;
  for (int i = 0; text.size() < (3 << 20); ++i) text += "record " + std::to_string(i * 7919 % 100003) + " of the log\n";
  for (int i = 0; i < small_files; ++i) {
    const fs::path name = src / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
    test::write_file(name, text.substr(static_cast<std::size_t>(i) * 37 % 100000, 50 + i * 131 % 3000));
  }
  test::write_file(src / "big.log", text);
  test::write_file(src / "noise.bin", test::pseudo_random(1 << 20, 3));
  for (const char* tool : {"true", "false", "ls"}) fs::copy_file(fs::path("/bin") / tool, src / "bin" / tool);
}

struct Outcome {
  std::string result;  // the error, or the failures one per line
  test::Tree files;

  bool operator==(const Outcome&) const = default;
};

Outcome extract(const fs::path& archive, const fs::path& out, const ExtractOptions& options, bool in_turn) {
  fs::remove_all(out);
  // The first helper thread that an extraction starts is the one that
  // decodes ahead; without it each folder is decoded in its turn.
  if (in_turn) testing::fail_helper_thread_starts(1);
  auto r = read::extract(archive, out, options, Job::create());
  testing::fail_helper_thread_starts(0);
  Outcome o;
  if (!r)
    o.result = "error: " + r.error().display();
  else
    for (const Failure& f : *r) o.result += f.name + ": " + f.message + "\n";
  if (fs::exists(out)) o.files = test::snapshot(out);
  return o;
}

TEST(SevenZExtractAhead, SameFilesAndFailuresAsDecodingInTurn) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  fs::create_directories(dir / "src" / "bin");
  make_corpus(dir / "src", 1500);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mx1 -ms=on x.7z src", dir.path()), 0);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mx1 -ms=on -mhc=off -mf=off -m0=Copy stored.7z src", dir.path()), 0);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mx1 -ms=on text.7z src/d*", dir.path()), 0);
  // A byte in the middle of each block: the stored one fails a file's
  // checksum, the compressed text its decoding.
  for (const char* name : {"stored", "text"}) {
    std::string bytes = test::read_file(dir / (std::string(name) + ".7z"));
    bytes[bytes.size() / 2] ^= 0x55;
    test::write_file(dir / ("damaged-" + std::string(name) + ".7z"), bytes);
  }
  const test::Tree source = test::snapshot(dir / "src");
  struct Case {
    const char* label;
    const char* archive;
    ExtractOptions options;
    bool whole;  // everything comes out as it went in
  } cases[] = {
      {"everything", "x.7z", {}, true},
      {"one file inside the block", "x.7z", {.only = std::vector<std::string>{"src/d9/f950.txt"}}, false},
      {"a folder", "x.7z", {.only = std::vector<std::string>{"src/d3", "src/bin"}}, false},
      {"a checksum fails", "damaged-stored.7z", {}, false},
      {"a checksum fails, keep going", "damaged-stored.7z", {.keep_going = true}, false},
      {"damaged data", "damaged-text.7z", {}, false},
      {"damaged data, keep going", "damaged-text.7z", {.keep_going = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome ahead = extract(dir / c.archive, dir / "ahead", c.options, false);
    const Outcome in_turn = extract(dir / c.archive, dir / "in-turn", c.options, true);
    EXPECT_EQ(ahead.result, in_turn.result);
    EXPECT_TRUE(ahead.files == in_turn.files) << ahead.files.size() << " files, in turn " << in_turn.files.size();
    if (c.whole) {
      EXPECT_EQ(ahead.result, "");
      test::Tree want;
      want["src"] = "<dir>";
      for (const auto& [path, content] : source) want["src/" + path] = content;
      EXPECT_TRUE(ahead.files == want);
    }
  }
}

// A cancel from outside while the files are being written: the extraction
// ends with Cancelled, every file it left is whole, and nothing is left under
// a temporary name.
TEST(SevenZExtractAhead, ACancelWhileFilesAreWrittenLeavesOnlyWholeFiles) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  fs::create_directories(dir / "src" / "bin");
  make_corpus(dir / "src", 4000);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mx1 -ms=on x.7z src", dir.path()), 0);
  const std::size_t total = test::snapshot(dir / "src").size();
  auto job = Job::create();
  std::atomic<bool> over = false;
  CoreResult<std::vector<Failure>> result = std::vector<Failure>{};
  std::thread extraction([&] {
    result = read::extract(dir / "x.7z", dir / "out", {}, job);
    over = true;
  });
  // Once some hundreds of files have been written.
  auto written = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir / "out", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      n += it->is_regular_file(ec);
    return n;
  };
  while (!over && written() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  job->cancel();
  extraction.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
  const test::Tree left = test::snapshot(dir / "out");
  for (const auto& [path, content] : left) {
    EXPECT_EQ(path.find(".pz-"), std::string::npos) << path;
    if (content != "<dir>") {
      EXPECT_TRUE(content == test::read_file(dir / path)) << path;
    }
  }
  EXPECT_GE(left.size(), 300u);
  EXPECT_LT(left.size(), total + 1);  // "src" and what is below it
}

// One entry far larger than what is read ahead goes through whole.
TEST(SevenZExtractAhead, OneHugeEntryGoesThroughInPieces) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < (96 << 20); ++i) text += "line " + std::to_string(i) + " of a long file\n";
  test::write_file(dir / "huge.txt", text);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mx1 x.7z huge.txt", dir.path()), 0);
  auto r = read::extract(dir / "x.7z", dir / "out", {}, Job::create());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(test::read_file(dir / "out/huge.txt") == text);
}

}  // namespace
}  // namespace pz
