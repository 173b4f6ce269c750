#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read.hpp"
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
  const std::pair<std::string_view, std::optional<fs::path>> cases[] = {
      {"../x", std::nullopt},     {"a/../../x", std::nullopt}, {"/etc/x", std::nullopt},
      {"a/..", std::nullopt},     {"", std::nullopt},          {".", std::nullopt},
      {"./", std::nullopt},       {"\\etc\\x", std::nullopt},  {"./a/b", "/d/a/b"},
      {"a\\b", "/d/a/b"},         {"a//./b/", "/d/a/b"},       {"x", "/d/x"},
      {"a/...", "/d/a/..."},      {"..x/y", "/d/..x/y"},
      // The system would cut the name at NUL ("..\0" reaches it as ".."),
      // and other control characters are misread: all are refused.
      {std::string_view("..\0/..\0/x", 9), std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {"a\nb", std::nullopt},    {"tab\there", std::nullopt}, {"\x1f", std::nullopt},
      {"caf\xc3\xa9", "/d/caf\xc3\xa9"},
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

TEST(ReadRulesTest, TooLargeError) {
  EXPECT_EQ(read::too_large_error(), CoreError::other("File is too large to preview"));
}

}  // namespace
}  // namespace pz
