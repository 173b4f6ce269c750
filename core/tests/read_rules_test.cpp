#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read.hpp"
#include "read/below_dest.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ReadRulesTest, NormalizedName) {
  EXPECT_EQ(read::normalized_name("docs\\readme.txt"), "docs/readme.txt");
  EXPECT_EQ(read::normalized_name("docs//"), "docs");
  EXPECT_EQ(read::normalized_name("docs\\"), "docs");
}

TEST(ReadRulesTest, StreamEntryName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/notes.txt.gz", "notes.txt"}, {"README", "README"},    {"/x/.gz", ".gz"},
      {"notes.txt.gz.001", "notes.txt.gz"}, {"/", "file"},        {"a.", "a"},
      {"/x/.profile.gz", ".profile"},   {"dir/", "dir"},          {"bad\xff.gz", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(read::stream_entry_name(path), want) << path;
}

TEST(ReadRulesTest, SafeJoin) {
  const fs::path dest = "/d";
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"../x", std::nullopt},     {"a/../../x", std::nullopt}, {"/etc/x", std::nullopt},
      {"a/..", std::nullopt},     {"", std::nullopt},          {".", std::nullopt},
      {"./", std::nullopt},       {"\\etc\\x", std::nullopt},  {"./a/b", "/d/a/b"},
      {"a\\b", "/d/a/b"},         {"a//./b/", "/d/a/b"},       {"x", "/d/x"},
      {"a/...", "/d/a/..."},      {"..x/y", "/d/..x/y"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(read::safe_join(dest, name), want) << name;
}

TEST(ReadRulesTest, Selection) {
  struct Case {
    std::optional<std::vector<std::string>> only;
    const char* name;
    bool selected;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {std::nullopt, "anything", true},  {V{"docs"}, "docs", true},         {V{"docs"}, "docs/a.txt", true},
      {V{"docs"}, "docs/sub/b.txt", true}, {V{"docs"}, "docsx/c.txt", false}, {V{"docs/"}, "docs/sub/b.txt", true},
      {V{"docs/"}, "docs", true},        {V{"docs/"}, "docsx/c.txt", false}, {V{"docs\\sub"}, "docs/sub/x", true},
      {V{"docs/sub"}, "docs\\sub\\x", true}, {V{"docs/sub"}, "docs/a.txt", false}, {V{}, "docs", false},
      {V{"a/b.txt"}, "a/b.txt/", true},  {V{"a"}, "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read::is_selected(read::make_selection(c.only), c.name), c.selected) << c.name;
  }
}

TEST(ReadRulesTest, UniquePathPolicies) {
  TempDir dir;
  test::write_file(dir / "report.txt", "x");
  test::write_file(dir / ".profile", "x");
  test::write_file(dir / "archive.tar.gz", "x");
  test::write_file(dir / "README", "x");
  EXPECT_EQ(read::unique_path(dir / "absent.txt", Overwrite::Skip), dir / "absent.txt");
  EXPECT_EQ(read::unique_path(dir / "report.txt", Overwrite::Replace), dir / "report.txt");
  EXPECT_EQ(read::unique_path(dir / "report.txt", Overwrite::Skip), std::nullopt);
  const std::pair<const char*, const char*> renames[] = {
      {"report.txt", "report (2).txt"}, {".profile", ".profile (2)"},
      {"archive.tar.gz", "archive.tar (2).gz"}, {"README", "README (2)"}};
  for (const auto& [name, want] : renames) EXPECT_EQ(read::unique_path(dir / name, Overwrite::Rename), dir / want);
  test::write_file(dir / "report (2).txt", "x");
  EXPECT_EQ(read::unique_path(dir / "report.txt", Overwrite::Rename), dir / "report (3).txt");
  // A link that points nowhere still occupies its name.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(read::unique_path(dir / "dangling", Overwrite::Skip), std::nullopt);
  EXPECT_EQ(read::unique_path(dir / "dangling", Overwrite::Rename), dir / "dangling (2)");
}

TEST(ReadRulesTest, WriteEntryFileWritesAllPieces) {
  TempDir dir;
  auto job = Job::create();
  const std::string data = test::pseudo_random(300 * 1024 + 17);
  io::MemReader reader(std::vector<std::uint8_t>(data.begin(), data.end()));
  ASSERT_TRUE(read::write_entry_file(reader, dir / "a/b/c.bin", *job));
  EXPECT_EQ(test::read_file(dir / "a/b/c.bin"), data);
  // An existing file is emptied and rewritten.
  io::MemReader shorter(std::vector<std::uint8_t>{'h', 'i'});
  ASSERT_TRUE(read::write_entry_file(shorter, dir / "a/b/c.bin", *job));
  EXPECT_EQ(test::read_file(dir / "a/b/c.bin"), "hi");
}

TEST(ReadRulesTest, WriteEntryFileReplacesALinkInsteadOfFollowingIt) {
  TempDir dir;
  test::write_file(dir / "outside.txt", "keep");
  fs::create_directories(dir / "dest");
  fs::create_symlink(dir / "outside.txt", dir / "dest/link.txt");
  auto job = Job::create();
  io::MemReader reader(std::vector<std::uint8_t>{'n', 'e', 'w'});
  ASSERT_TRUE(read::write_entry_file(reader, dir / "dest/link.txt", *job));
  EXPECT_EQ(test::read_file(dir / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "dest/link.txt"));
  EXPECT_EQ(test::read_file(dir / "dest/link.txt"), "new");
}

TEST(ReadRulesTest, LinkedFolderBelowTheRootIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "dest");
  fs::create_symlink(dir / "outside", dir / "dest/sub");
  auto job = Job::create();
  {
    read::ExtractRoot root(dir / "dest");
    io::MemReader reader(std::vector<std::uint8_t>{'x'});
    auto r = read::write_entry_file(reader, dir / "dest/sub/f.txt", *job);
    ASSERT_FALSE(r);
    EXPECT_TRUE(read::is_link_in_the_way(r.error())) << r.error().text;
    auto f = read::create_entry_folder(dir / "dest/sub/deeper");
    ASSERT_FALSE(f);
    EXPECT_TRUE(read::is_link_in_the_way(f.error()));
    ASSERT_TRUE(read::create_entry_folder(dir / "dest/new/deeper"));
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_TRUE(fs::is_directory(dir / "dest/new/deeper"));
}

TEST(ReadRulesTest, CancelStopsWithinOnePieceAndTheCallerDiscards) {
  TempDir dir;
  auto job = Job::create();
  test::CancellingReader reader(*job, 200 * 1024);
  auto r = read::write_entry_file(reader, dir / "big.bin", *job);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancellation());
  EXPECT_EQ(read::discard_partial_file(dir / "big.bin", r.error()), CoreError::cancelled());
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
}

TEST(ReadRulesTest, TooLargeError) {
  EXPECT_EQ(read::too_large_error(), CoreError::other("File is too large to preview"));
}

}  // namespace
}  // namespace pz
