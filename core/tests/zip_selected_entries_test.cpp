// A ZIP entry that cannot be read (encrypted without a password, damaged, of
// an unknown method) is the business only of the operations that read it:
// extracting or previewing another entry never opens it, with keep_going or
// without, nor does an extraction that passes it over because its name is
// taken (Skip); the test and a whole extraction name it by its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "read/entry_failures.hpp"
#include "zip_read_support.hpp"

namespace pz {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

const std::string kAlpha = "alpha alpha alpha\n";
const std::string kBravo = "bravo bravo bravo\n";

// The central directory header of the first entry.
std::size_t first_central(const std::string& s) { return s.find(std::string("PK\x01\x02", 4)); }

struct Fixture {
  const char* label;
  const char* tool;
  std::string command;  // run beside a.txt and b.txt; writes x.zip with a.txt first
  std::function<void(std::string&)> patch;  // what is done to a.txt afterwards
  CoreError a_error;                        // what reading a.txt gives
};

std::vector<Fixture> fixtures() {
  const auto none = [](std::string&) {};
  return {
      {"zipcrypto_by_zip", "zip", "zip -q -P secret x.zip a.txt && zip -q x.zip b.txt", none,
       CoreError::need_password()},
      {"zipcrypto_with_descriptors", "zip", "zip -q -P secret - a.txt | cat > x.zip && zip -q x.zip b.txt", none,
       CoreError::need_password()},
      {"aes_by_7zz", "7zz",
       "7zz a -tzip -psecret -mem=AES256 x.zip a.txt >/dev/null && 7zz a -tzip x.zip b.txt >/dev/null", none,
       CoreError::need_password()},
      {"local_header_signature", "zip", "zip -q x.zip a.txt b.txt", [](std::string& s) { s[3] = 5; },
       CoreError::corrupt("Invalid local file header")},
      {"unknown_method", "zip", "zip -q x.zip a.txt b.txt",
       [](std::string& s) {
         s[8] = 1;  // Shrink, in the local header and in the central one
         s[first_central(s) + 10] = 1;
       },
       CoreError::other("compression method not supported: Shrink")},
      {"flipped_data_byte", "zip", "zip -q -0 x.zip a.txt b.txt", [](std::string& s) { s[s.find("alpha") + 1] ^= 1; },
       CoreError::io("Invalid checksum")},
  };
}

// b.txt as the peers extract it alone, where they agree; none otherwise.
std::optional<std::string> peers_b(const fs::path& dir) {
  std::vector<std::string> got;
  if (test::have_tool("unzip") && test::run("unzip -o -q x.zip b.txt -d by-unzip </dev/null", dir) == 0)
    got.push_back(test::read_file(dir / "by-unzip/b.txt"));
  if (test::have_tool("7zz") && test::run("7zz x -y -pnone x.zip b.txt -oby-7zz </dev/null >/dev/null", dir) == 0)
    got.push_back(test::read_file(dir / "by-7zz/b.txt"));
  if (got.empty() || std::adjacent_find(got.begin(), got.end(), std::not_equal_to<>()) != got.end()) return {};
  return got.front();
}

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.label; }

class ZipSelectedEntries : public ::testing::TestWithParam<Fixture> {};

TEST_P(ZipSelectedEntries, OnlyTheEntriesReadAnswerForTheirFaults) {
  const Fixture& f = GetParam();
  if (!test::have_tool(f.tool)) GTEST_SKIP() << f.tool << " is missing";
  TempDir dir;
  test::write_file(dir / "a.txt", kAlpha);
  test::write_file(dir / "b.txt", kBravo);
  ASSERT_EQ(test::run(f.command, dir.path()), 0) << f.command;
  const fs::path zip = dir / "x.zip";
  std::string bytes = test::read_file(zip);
  f.patch(bytes);
  test::write_file(zip, bytes);
  const bool ends = read::ends_the_operation(f.a_error);
  // An error that ends the extraction or the preview names a.txt, unless it
  // is a password's or a cancellation.
  CoreError a_named = f.a_error;
  if (!ends) a_named.subject = "a.txt";
  const std::optional<std::string> peers = peers_b(dir.path());
  if (peers) {
    EXPECT_EQ(*peers, kBravo);
  }

  for (bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going ? "keep_going" : "stop at the first failure");
    // b.txt alone: a.txt is neither opened nor reported.
    ExtractOptions only_b;
    only_b.only = std::vector<std::string>{"b.txt"};
    only_b.keep_going = keep_going;
    const fs::path out_b = dir / (keep_going ? "b-kept" : "b-strict");
    auto job = Job::create();
    auto failures = read::extract(zip, out_b, only_b, job);
    ASSERT_TRUE(failures) << failures.error().display();
    EXPECT_TRUE(failures->empty());
    EXPECT_EQ(test::files_in(out_b), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(test::read_file(out_b / "b.txt"), peers.value_or(kBravo));
    EXPECT_LE(job->done(), job->total());

    // Every entry: a.txt's fault is told under its name.
    ExtractOptions all;
    all.keep_going = keep_going;
    const fs::path out_all = dir / (keep_going ? "all-kept" : "all-strict");
    auto whole = read::extract(zip, out_all, all, Job::create());
    if (ends || !keep_going) {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), a_named);
    } else {
      ASSERT_TRUE(whole) << whole.error().display();
      EXPECT_EQ(*whole, (std::vector<Failure>{{"a.txt", f.a_error.display()}}));
      EXPECT_EQ(test::files_in(out_all), std::vector<std::string>{"b.txt"});
    }

    // Every entry under Skip, a.txt already there: a.txt is passed over
    // unopened, as 7-Zip's -aos passes it over without asking for anything.
    ExtractOptions skip;
    skip.overwrite = Overwrite::Skip;
    skip.keep_going = keep_going;
    const fs::path out_skip = dir / (keep_going ? "skip-kept" : "skip-strict");
    test::write_file(out_skip / "a.txt", "old");
    auto skipped = read::extract(zip, out_skip, skip, Job::create());
    ASSERT_TRUE(skipped) << skipped.error().display();
    EXPECT_TRUE(skipped->empty());
    EXPECT_EQ(test::files_in(out_skip), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(test::read_file(out_skip / "a.txt"), "old");
    EXPECT_EQ(test::read_file(out_skip / "b.txt"), kBravo);
  }
  if (test::have_tool("7zz")) {
    test::write_file(dir / "by-7zz-skip/a.txt", "old");
    EXPECT_EQ(test::run("7zz x -aos x.zip -oby-7zz-skip </dev/null >/dev/null", dir.path()), 0);
    EXPECT_EQ(test::read_file(dir / "by-7zz-skip/a.txt"), "old");
    EXPECT_EQ(test::read_file(dir / "by-7zz-skip/b.txt"), kBravo);
  }

  auto preview_b = read::read_entry(zip, "b.txt", {}, 1 << 20);
  ASSERT_TRUE(preview_b) << preview_b.error().display();
  EXPECT_EQ(std::string(preview_b->begin(), preview_b->end()), kBravo);
  auto preview_a = read::read_entry(zip, "a.txt", {}, 1 << 20);
  ASSERT_FALSE(preview_a);
  EXPECT_EQ(preview_a.error(), a_named);

  auto report = read::test(zip, {}, Job::create());
  if (ends) {
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), f.a_error);
  } else {
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 1u);
    EXPECT_EQ(report->bad, (std::vector<std::pair<std::string, std::string>>{{"a.txt", f.a_error.display()}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ZipSelectedEntries, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) { return std::string(info.param.label); });

// A selected folder takes in the entries below it and nothing else: an
// encrypted entry beside the folder stays unopened.
TEST(ZipSelectedEntriesFolder, EncryptedEntryBesideTheSelectedFolder) {
  PZ_REQUIRE_TOOL("zip");
  TempDir dir;
  test::write_file(dir / "open/b.txt", kBravo);
  test::write_file(dir / "locked.txt", kAlpha);
  ASSERT_EQ(test::run("zip -q -P secret x.zip locked.txt && zip -q -r x.zip open", dir.path()), 0);
  ExtractOptions only_open;
  only_open.only = std::vector<std::string>{"open/"};
  auto failures = read::extract(dir / "x.zip", dir / "out", only_open, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  EXPECT_EQ(test::files_in(dir / "out"), std::vector<std::string>{"open"});
  EXPECT_EQ(test::read_file(dir / "out/open/b.txt"), kBravo);
}

}  // namespace
}  // namespace pz
