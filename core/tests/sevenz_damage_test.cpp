// Damaged data in 7z archives made by 7zz: one flipped byte in the packed
// data of one file, in solid and non-solid archives, where the damage only
// fails that file's checksum and where it breaks the decoder. The test, the
// extraction with and without keep_going and a selective extraction are
// compared with what 7zz tests and extracts.
#include <gtest/gtest.h>

#include <algorithm>

#include "read.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::vector<std::string> kNames{"a.bin", "b.bin", "c.bin"};

// Text that LZMA compresses well, so that a flipped byte of it breaks the
// decoder rather than only the checksum.
std::string words(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"stone ", "river ", "lantern ", "copper ", "meadow ", "orbit ", "quill "};
  const std::string noise = test::pseudo_random(n, seed);
  std::string out;
  out.reserve(n + 8);
  for (std::size_t i = 0; out.size() < n; ++i) out += kWords[static_cast<unsigned char>(noise[i]) % 7];
  out.resize(n);
  return out;
}

enum class Content { Random, Text };

// Writes a.bin, b.bin and c.bin under `src` and archives them with 7zz.
fs::path make_archive(const TempDir& dir, Content content, std::size_t size, const std::string& options) {
  const fs::path src = dir / "src";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto seed = static_cast<std::uint32_t>(i + 1);
    test::write_file(src / kNames[i], content == Content::Random ? test::pseudo_random(size, seed) : words(size, seed));
  }
  EXPECT_EQ(test::run("7zz a -t7z -bd -bso0 " + options + " ../x.7z a.bin b.bin c.bin", src), 0);
  return dir / "x.7z";
}

// What 7zz extracts that it does not name as failing.
test::Tree peer_extract(const TempDir& dir, const std::string& selection, std::vector<std::string>& failed) {
  const fs::path out = dir / "peer";
  fs::remove_all(out);
  failed = test::peer_failures(test::run_output("7zz x -bd -y -o" + test::sh_quote(out.string()) + " x.7z " + selection +
                                              " 2>&1",
                                          dir.path()));
  test::Tree tree = test::snapshot(out);
  for (const auto& name : failed) tree.erase(name);
  return tree;
}

const std::vector<std::string> kMessages{"a file's checksum does not match", "LZMA: compressed data is damaged",
                                         "the data before this file in its block is damaged"};

struct Kind {
  const char* label;
  Content content;
  std::size_t size;
  const char* options;
  bool breaks_decoder;  // the flipped byte breaks the decoder, not only the checksum
};

// Compares the engine with 7zz on `kind` with damage in each file in turn.
void expect_damage_read_as_7zz_reads(const Kind& kind) {
  for (const std::string& damaged : kNames) {
    SCOPED_TRACE(std::string(kind.label) + ", damage in " + damaged);
    TempDir dir;
    const fs::path archive = make_archive(dir, kind.content, kind.size, kind.options);
    test::damage(archive, damaged);
    const std::string peer_test = test::run_output("7zz t -bd x.7z 2>&1", dir.path());
    const std::vector<std::string> peer_bad = test::peer_failures(peer_test);
    ASSERT_FALSE(peer_bad.empty()) << peer_test;
    EXPECT_EQ(peer_bad.front(), damaged) << peer_test;
    const bool decoder_broke = peer_test.find("Data Error") != std::string::npos;
    EXPECT_EQ(decoder_broke, kind.breaks_decoder) << peer_test;

    // The test: each failing file named once, every other file counted.
    auto report = read::test(archive, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    std::vector<std::string> bad;
    for (const auto& [name, message] : report->bad) {
      bad.push_back(name);
      EXPECT_NE(std::ranges::find(kMessages, message), kMessages.end()) << name << ": " << message;
    }
    EXPECT_EQ(bad, peer_bad);
    EXPECT_EQ(report->ok, kNames.size() - bad.size());
    if (!decoder_broke) {
      ASSERT_EQ(report->bad.size(), 1u);
      EXPECT_EQ(report->bad[0].second, kMessages[0]);
    }

    // Extraction with keep_going: what 7zz extracts intact, the same failures.
    std::vector<std::string> peer_failed;
    const test::Tree peer = peer_extract(dir, "", peer_failed);
    EXPECT_EQ(peer_failed, peer_bad);
    ExtractOptions keep_going;
    keep_going.keep_going = true;
    auto kept = read::extract(archive, dir / "kept", keep_going, Job::create());
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(test::failed_names(*kept), peer_failed);
    EXPECT_EQ(test::snapshot(dir / "kept"), peer);

    // Without keep_going: the first failure ends it, the files before it stay.
    auto strict = read::extract(archive, dir / "strict", ExtractOptions{}, Job::create());
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, CoreError::Kind::Corrupt);
    EXPECT_EQ(strict.error().subject, damaged);
    test::Tree before;
    for (const auto& name : kNames) {
      if (name == damaged) break;
      before[name] = peer.at(name);
    }
    EXPECT_EQ(test::snapshot(dir / "strict"), before);

    // Only the last file selected: blocks without it are not decoded; files
    // decoded on the way to it report their damage, as 7zz reports it.
    auto selected_peer = peer_extract(dir, "c.bin", peer_failed);
    ExtractOptions only_last = keep_going;
    only_last.only = std::vector<std::string>{"c.bin"};
    auto selected = read::extract(archive, dir / "selected", only_last, Job::create());
    ASSERT_TRUE(selected) << selected.error().display();
    EXPECT_EQ(test::failed_names(*selected), peer_failed);
    EXPECT_EQ(test::snapshot(dir / "selected"), selected_peer);
    // Without keep_going, the damage of a file decoded on the way ends it too.
    only_last.keep_going = false;
    auto selected_strict = read::extract(archive, dir / "selected_strict", only_last, Job::create());
    if (peer_failed.empty()) {
      ASSERT_TRUE(selected_strict) << selected_strict.error().display();
      EXPECT_EQ(test::snapshot(dir / "selected_strict"), selected_peer);
    } else {
      ASSERT_FALSE(selected_strict);
      EXPECT_EQ(selected_strict.error().subject, peer_failed.front());
      EXPECT_TRUE(test::snapshot(dir / "selected_strict").empty());
    }

    // The preview of each file: its bytes, or the damage that stops it.
    for (const auto& name : kNames) {
      auto bytes = read::read_entry(archive, name, std::nullopt, 1 << 30);
      if (std::ranges::find(peer_bad, name) == peer_bad.end()) {
        ASSERT_TRUE(bytes) << name << ": " << bytes.error().display();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), peer.at(name)) << name;
      } else {
        ASSERT_FALSE(bytes) << name;
        EXPECT_EQ(bytes.error().kind, CoreError::Kind::Corrupt) << name;
        EXPECT_EQ(bytes.error().subject, name);
      }
    }
  }
}

TEST(SevenZDamage, OneFilesChecksumFailsThatFileAlone) {
  PZ_REQUIRE_TOOL("7zz");
  // Stored data, and LZMA2 of random bytes, which it stores in plain chunks:
  // a flipped byte reaches the file's data unchanged.
  const Kind kinds[] = {
      {"three blocks stored", Content::Random, 20000, "-ms=off -m0=Copy", false},
      {"one solid LZMA2 block of random bytes", Content::Random, 30000, "-ms=on -mx5", false},
      {"three LZMA2 blocks of random bytes", Content::Random, 30000, "-ms=off -mx1", false},
  };
  for (const auto& kind : kinds) expect_damage_read_as_7zz_reads(kind);
}

TEST(SevenZDamage, ABrokenDecoderFailsTheRestOfItsBlockOnly) {
  PZ_REQUIRE_TOOL("7zz");
  const Kind kinds[] = {
      {"one solid LZMA2 block of text", Content::Text, 20000, "-ms=on -mx9", true},
      {"three LZMA2 blocks of text", Content::Text, 20000, "-ms=off -mx1", true},
      {"one solid LZMA block of text", Content::Text, 20000, "-ms=on -m0=LZMA", true},
  };
  for (const auto& kind : kinds) expect_damage_read_as_7zz_reads(kind);
}

// A solid block large enough to be decoded on several threads, cut by 7zz
// into independent parts: the damage is met where it lies, after all the
// data before it.
TEST(SevenZDamage, ParallelLzma2DecodingMeetsTheDamageInOrder) {
  PZ_REQUIRE_TOOL("7zz");
  expect_damage_read_as_7zz_reads(
      {"one solid LZMA2 block of 24 MiB on threads", Content::Text, 8 << 20, "-ms=on -mx1 -mmt=4", true});
}

}  // namespace
}  // namespace pz
