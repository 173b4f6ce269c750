// RAR 1.5-4 archives as older tools and other systems wrote them, crafted
// from the published format: names in their several forms, comments kept
// inside the headers, symbolic links whose target is their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
namespace rarfx = test::rar;

std::vector<std::string> listed_names(const fs::path& archive) {
  auto listing = read::list(archive, std::nullopt);
  EXPECT_TRUE(listing) << listing.error().display();
  std::vector<std::string> out;
  if (listing)
    for (const auto& e : listing->entries) out.push_back(e.path);
  return out;
}

// The names `unrar` gives the archive's entries, in a UTF-8 locale.
std::vector<std::string> peer_names(const fs::path& archive) {
  const std::string out = test::run_output("LC_ALL=C.UTF-8 unrar lb " + test::sh_quote(archive.string()));
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) names.push_back(out.substr(start, end - start));
  return names;
}

struct NameCase {
  const char* label;
  std::string field;      // the name field as stored
  bool unicode_flag;      // the header marks a Unicode name
  std::uint8_t host;      // 2 Windows, 3 Unix
  std::string expected;   // the name as it is meant
  bool peer_reads_it;     // unrar 6 gives the same name
};

TEST(ReadRarOlderTest, NamesInEveryForm) {
  const std::vector<NameCase> cases = {
      {"UTF-8 bytes, no Unicode mark (Unix RAR 3)", "уииоотивл.txt", false, 3, "уииоотивл.txt", true},
      {"UTF-8 bytes with the Unicode mark", "ünï 字.txt", true, 3, "ünï 字.txt", true},
      {"packed UTF-16", rarfx::packed_unicode_name("Ελλάδα.txt"), true, 2, "Ελλάδα.txt", true},
      // Characters beyond the first plane take two UTF-16 units.
      {"packed UTF-16 with surrogate pairs", rarfx::packed_unicode_name("𝐀𝐁𝐂.txt"), true, 2, "𝐀𝐁𝐂.txt", false},
      // Code 3 copies a run of the 8-bit name: é is byte 0xE9 there and U+00E9 meant.
      {"packed, copied from the 8-bit name", std::string("caf\xE9.txt\0\0\xC0\x06", 13), true, 2, "café.txt", false},
      // A name in a legacy code page that is not UTF-8: replacement characters.
      {"8-bit name that is not UTF-8", "r\xE9sum\xE9.txt", false, 0, "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt", false},
  };
  PZ_REQUIRE_TOOL("unrar");
  TempDir dir;
  std::vector<rarfx::Rar4Entry> entries;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rarfx::Rar4Entry e;
    e.name = cases[i].expected;
    e.data = "entry " + std::to_string(i) + "\n";
    e.name_field = cases[i].field;
    e.unicode_flag = cases[i].unicode_flag;
    e.host = cases[i].host;
    if (e.host != 3) e.attributes = 0x20;
    entries.push_back(e);
  }
  const fs::path archive = dir / "names.rar";
  test::write_bytes(archive, rarfx::rar4_archive(entries));

  const auto names = listed_names(archive);
  ASSERT_EQ(names.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(names[i], cases[i].expected) << cases[i].label;

  // Extraction writes the same names, and the preview finds each by it.
  auto failures = read::extract(archive, dir / "out", {}, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(test::read_file(dir / "out" / cases[i].expected), entries[i].data) << cases[i].label;
    auto bytes = read::read_entry(archive, cases[i].expected, std::nullopt, 1 << 20);
    ASSERT_TRUE(bytes) << cases[i].label << ": " << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), entries[i].data);
  }

  const auto peer = peer_names(archive);
  ASSERT_EQ(peer.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].peer_reads_it) continue;
    EXPECT_EQ(peer[i], cases[i].expected) << cases[i].label;
  }
}

// Every file below `root`, "/"-separated, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = test::read_file(e.path());
  return out;
}

// The archive tests and extracts without a failure, its `files` files the
// same as unrar extracts them.
void expect_read_as_unrar_reads_it(const fs::path& archive, const fs::path& dir, std::size_t files) {
  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, files);
  EXPECT_TRUE(report->bad.empty()) << report->bad.front().first << ": " << report->bad.front().second;

  const fs::path ours = dir / "ours", peer = dir / "peer";
  fs::remove_all(ours);
  fs::remove_all(peer);
  auto failures = read::extract(archive, ours, {}, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  fs::create_directories(peer);
  test::run("unrar x -idq -y " + test::sh_quote(archive.string()), peer);
  EXPECT_EQ(files_below(ours), files_below(peer));
  EXPECT_EQ(files_below(ours).size(), files);
}

// RAR 1.5 and 2.0 kept an archive comment inside the main header and a file
// comment inside each file header, outside the header's checksum.
TEST(ReadRarOlderTest, CommentsInsideTheHeaders) {
  PZ_REQUIRE_TOOL("unrar");
  struct Case {
    const char* label;
    std::uint8_t version;
    std::string archive_comment;
    std::string file_comment;
  };
  const std::vector<Case> cases = {
      {"RAR 1.5, both comments", 15, "RARcomment -----", "file comment -----"},
      {"RAR 2.0, both comments", 20, "RARcomment", "file comment"},
      {"RAR 2.0, archive comment", 20, "RARcomment", ""},
      {"RAR 2.0, file comments", 20, "", "file comment"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<rarfx::Rar4Entry> entries;
    for (const char* name : {"FILE1.TXT", "DOCS", "DOCS/FILE2.TXT"}) {
      rarfx::Rar4Entry e;
      e.name = name;
      e.dir = std::string(name) == "DOCS";
      if (!e.dir) e.data = std::string("data of ") + name + "\r\n";
      e.host = 0;  // MS-DOS
      e.attributes = e.dir ? 0x10 : 0x20;
      e.version = c.version;
      if (!e.dir) e.comment = c.file_comment;
      entries.push_back(e);
    }
    const fs::path archive = dir / "commented.rar";
    test::write_bytes(archive, rarfx::rar4_archive(entries, {c.archive_comment}));

    EXPECT_EQ(listed_names(archive), (std::vector<std::string>{"FILE1.TXT", "DOCS", "DOCS/FILE2.TXT"}));
    expect_read_as_unrar_reads_it(archive, dir.path(), 2);
  }

  // A header whose checksum fails either way is still damage.
  std::vector<rarfx::Rar4Entry> entries = {{"FILE1.TXT", "one\r\n"}, {"FILE2.TXT", "two\r\n"}};
  for (auto& e : entries) {
    e.version = 20;
    e.comment = "file comment";
  }
  auto bytes = rarfx::rar4_archive(entries);
  const auto second = std::search(bytes.begin() + 20, bytes.end(), std::begin("FILE2"), std::end("FILE2") - 1);
  ASSERT_NE(second, bytes.end());
  second[4] = '3';
  const fs::path archive = dir / "damaged.rar";
  test::write_bytes(archive, bytes);
  auto listing = read::list(archive, std::nullopt);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), CoreError::corrupt("File header damaged"));
}

// RAR 2.0 wrote a Unix owner subblock after each file made on Unix, and a
// recovery record after the last file; the library passes both (it may
// find their checksums wrong) and so does unrar.
TEST(ReadRarOlderTest, OwnerSubblocksAndRecoveryRecordsArePassed) {
  PZ_REQUIRE_TOOL("unrar");
  struct Case {
    const char* label;
    std::optional<std::size_t> checksum_over;  // see Rar4Block
    bool end_block;
    bool file_after;
  };
  // The fixed fields of each block, less the checksum field.
  constexpr std::size_t kSubblockFields = 12, kRecoveryFields = 24;
  const std::vector<Case> cases = {
      {"checksums over the whole headers", std::nullopt, true, true},
      {"checksums over the fixed fields", kSubblockFields, true, true},
      {"checksums over the fixed fields, no end block", kSubblockFields, false, false},
      {"checksums over the header type only", 1, true, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rarfx::Rar4Entry first{"a.txt", "alpha\n"};
    first.version = 20;
    rarfx::Rar4Block owner = rarfx::rar4_unix_owner("user", "users");
    rarfx::Rar4Block recovery = rarfx::rar4_recovery_record(2);
    owner.checksum_over = c.checksum_over;
    recovery.checksum_over = c.checksum_over == kSubblockFields ? std::optional<std::size_t>(kRecoveryFields)
                                                                : c.checksum_over;
    first.after = {owner, recovery};
    std::vector<rarfx::Rar4Entry> entries = {first};
    std::vector<std::string> names = {"a.txt"};
    if (c.file_after) {
      entries.push_back({"b.txt", "beta\n"});
      entries.back().version = 20;
      names.push_back("b.txt");
    }
    const fs::path archive = dir / "owners.rar";
    test::write_bytes(archive, rarfx::rar4_archive(entries, {.comment = "", .end_block = c.end_block}));

    EXPECT_EQ(listed_names(archive), names);
    expect_read_as_unrar_reads_it(archive, dir.path(), names.size());
  }
}

}  // namespace
}  // namespace pz
