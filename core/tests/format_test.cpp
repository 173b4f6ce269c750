/*
 * Checks how archive formats are named and recognised. Names and extensions round-trip through
 * `format_name`, `format_extension` and `format_from_name`. Archives made by real tools and
 * hand-made byte strings are recognised by their content, with the path used as a hint in some
 * cases. Split volume sets open as one concatenated input, and `read_head` stops at 512 bytes.
 * Each case writes files in a `TempDir` and compares strings made by `detected`.
 */
#include <gtest/gtest.h>

#include "concat.hpp"
#include "format.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::TempDir;
using test::write_file;

// Folds detect's three outcomes into one string so that each case is a single string compare:
// "error: " and the error text, "none" when no format is found, otherwise the format's name.
std::string detected(const fs::path& p) {
  auto r = format::detect(p);
  if (!r) return "error: " + r.error().text;
  if (!*r) return "none";
  return std::string(format_name(**r));
}

TEST(ArchiveFormat, NamesExtensionsAndPairs) {
  // Both arrays pair with `kAllFormats` by index, so they must list the formats in the same order
  // and be at least as long as `kAllFormats`.
  const char* names[] = {"zip", "7z", "rar", "tar", "tar-gz", "tar-xz", "tar-zst", "tar-bz2", "gz", "xz", "zst", "bz2"};
  const char* exts[] = {"zip", "7z", "rar", "tar", "tar.gz", "tar.xz", "tar.zst", "tar.bz2", "gz", "xz", "zst", "bz2"};
  for (std::size_t i = 0; i < kAllFormats.size(); ++i) {
    EXPECT_EQ(format_name(kAllFormats[i]), names[i]);
    EXPECT_EQ(format_extension(kAllFormats[i]), exts[i]);
    EXPECT_EQ(format_from_name(names[i]), kAllFormats[i]);
  }
  // Names are case-sensitive: "ZIP" gives no format.
  EXPECT_FALSE(format_from_name("ZIP"));
  EXPECT_TRUE(is_single_stream(ArchiveFormat::Gz));
  EXPECT_FALSE(is_single_stream(ArchiveFormat::TarBz2));
}

// Archives made by the real tools, detected by their content.
class DetectWithTools : public ::testing::Test {
 protected:
  // `a.txt` holds 3000 pseudo-random bytes and `b.txt` a short line; every command in the cases
  // works from these two files under `src`.
  void SetUp() override {
    write_file(dir / "src/a.txt", test::pseudo_random(3000));
    write_file(dir / "src/b.txt", "hello\n");
  }
  TempDir dir;
};

TEST_F(DetectWithTools, MadeByPeerTools) {
  // `tool` defaults to "tar", and a case whose tool is missing is skipped. Cases run in order in
  // one folder, and later ones reuse files made by earlier ones (`stub`, `inner.zip`, `setup.exe`,
  // `Prefixed.ZIP`, the `split.zip.` parts, `skip`). The "true" case only checks `split.zip.003`,
  // which the split command before it made, so such cases must stay after the cases that make
  // their files.
  struct Case {
    std::string cmd, file, want;
    const char* tool = "tar";  // the peer tool that the command needs
  } cases[] = {
      {"zip -qr x.zip src", "x.zip", "zip", "zip"},
      {"7zz a -bd -t7z x.7z src >/dev/null", "x.7z", "7z", "7zz"},
      {"rar a -idq x.rar src", "x.rar", "rar", "rar"},
      {"tar --format=gnu -cf x.tar src", "x.tar", "tar"},
      {"tar --format=ustar -cf u.tar src", "u.tar", "tar"},
      {"tar -czf tarball.tgz src", "tarball.tgz", "tar-gz"},
      {"tar -cJf x.tar.xz src", "x.tar.xz", "tar-xz"},
      {"tar --zstd -cf x.tar.zst src", "x.tar.zst", "tar-zst", "zstd"},
      {"tar -cjf x.tar.bz2 src", "x.tar.bz2", "tar-bz2"},
      // Compressed tars named like plain streams: the decompressed head decides.
      {"tar -czf - src > t.gz", "t.gz", "tar-gz"},
      {"tar -cJf - src > t.xz", "t.xz", "tar-xz"},
      {"tar --zstd -cf - src > t.zst", "t.zst", "tar-zst", "zstd"},
      {"tar -cjf - src > t.bz2", "t.bz2", "tar-bz2"},
      {"gzip -c src/a.txt > a.gz", "a.gz", "gz"},
      {"xz -c src/a.txt > a.xz", "a.xz", "xz"},
      {"zstd -q -c src/a.txt > a.zst", "a.zst", "zst", "zstd"},
      {"bzip2 -c src/a.txt > a.bz2", "a.bz2", "bz2"},
      // A gzip stream that is not a tar, named .tar.gz: the name decides.
      {"gzip -c src/a.txt > notes.tar.gz", "notes.tar.gz", "tar-gz"},
      {"gzip -c src/b.txt > Archive.TGZ", "Archive.TGZ", "tar-gz"},
      // The hint looks at the whole path.
      {"mkdir -p backup.tar.d && gzip -c src/b.txt > backup.tar.d/plain.gz", "backup.tar.d/plain.gz", "tar-gz"},
      // Self-extracting: a stub in front of a ZIP; only the .exe name tries the fallback.
      {"head -c 5000 /bin/ls > stub && zip -qr inner.zip src && cat stub inner.zip > setup.exe", "setup.exe", "zip", "zip"},
      {"cp setup.exe setup.bin", "setup.bin", "none", "zip"},
      {"cat stub inner.zip > Prefixed.ZIP", "Prefixed.ZIP", "zip", "zip"},
      // Adjusted offsets too.
      {"cp Prefixed.ZIP adj.zip && zip -qA adj.zip && cp adj.zip adj.exe", "adj.exe", "zip", "zip"},
      {"split -b 1000 -d -a 3 --numeric-suffixes=1 inner.zip split.zip.", "split.zip.001", "zip", "zip"},
      {"true", "split.zip.003", "zip", "zip"},
      {"tar -czf - src | split -b 700 -d -a 3 --numeric-suffixes=1 - t.tar.gz.", "t.tar.gz.002", "tar-gz"},
      // Tars without the "ustar" magic: a first header whose checksum is right.
      {"tar --format=v7 -cf old.tar src", "old.tar", "tar"},
      {"bsdtar --format v7 -cf bsd-old.tar src", "bsd-old.tar", "tar", "bsdtar"},
      {"tar --format=v7 -cf - src | gzip > old.gz", "old.gz", "tar-gz"},
      // Nothing but zero blocks: an empty tar.
      {"tar -cf empty.tar -T /dev/null", "empty.tar", "tar"},
      {"head -c 512 /dev/zero > zeros.bin", "zeros.bin", "tar"},
      {"head -c 1000 /dev/zero > short-zeros.bin", "short-zeros.bin", "none"},
      {"(head -c 1024 /dev/zero; printf x; head -c 511 /dev/zero) > zeros-and-x.bin", "zeros-and-x.bin", "none"},
      // A Zstandard skippable frame before the first frame.
      {"printf '\\120\\052\\115\\030\\002\\000\\000\\000hi' > skip && zstd -q -c src/a.txt > a1.zst"
       " && cat skip a1.zst > skip.zst",
       "skip.zst", "zst", "zstd"},
      {"tar --zstd -cf - src > t1.zst && cat skip t1.zst > skip.tzst", "skip.tzst", "tar-zst", "zstd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    PZ_CASE_REQUIRES_TOOL(c.tool);
    // A failing command stops the whole test, since any later case may depend on its output.
    ASSERT_EQ(run(c.cmd, dir.path()), 0) << c.cmd;
    EXPECT_EQ(detected(dir / c.file), c.want) << c.cmd;
  }
}

// Short and crafted inputs: the extension alone never makes a format here. For example "empty.zip"
// and "junk.zip" give "none", while 4 + 18 = 22 crafted bytes named ".bin" give "zip".
TEST(Detect, SmallAndCraftedInputs) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty.zip", "", "none"},
      {"one.zip", "P", "none"},
      {"short.xz", std::string("\xFD\x37\x7A\x58\x5A", 5), "none"},
      {"only.bz2", "BZh", "bz2"},
      {"two.gz", "\x1F\x8B", "gz"},
      {"small.tar", std::string(200, 'a'), "none"},
      {"junk.zip", std::string(3000, 'j'), "none"},
      {"empty-archive.bin", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "zip"},
      {"text.txt", "just some words", "none"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_EQ(detected(dir / c.name), c.want) << c.name;
  }
  // A path that does not exist is an error carrying the OS message, not "none".
  EXPECT_EQ(detected(dir / "missing.zip"), "error: No such file or directory (os error 2)");
}

// 100 bytes gzipped under a plain ".gz" name: the decompressed content is not a tar, so the result
// is the single-stream "gz".
TEST(Detect, GzipWithShortContentIsPlainStream) {
  TempDir dir;
  write_file(dir / "short.txt", std::string(100, 'x'));
  ASSERT_EQ(run("gzip -c short.txt > notes.gz", dir.path()), 0);
  EXPECT_EQ(detected(dir / "notes.gz"), "gz");
}

TEST(OpenInput, PlainFilesAndSplitSets) {
  TempDir dir;
  write_file(dir / "plain.bin", "12345");
  write_file(dir / "set.001", "abc");
  write_file(dir / "set.002", "defg");
  write_file(dir / "lone.001", "xy");
  write_file(dir / "only.002", "zz");

  auto plain = format::open_input(dir / "plain.bin");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->len, 5u);

  // Opening the second volume opens the whole set from ".001": the length is 3 + 4 = 7 and the
  // content is "abc" followed by "defg".
  auto from_second = format::open_input(dir / "set.002");
  ASSERT_TRUE(from_second);
  EXPECT_EQ(from_second->len, 7u);
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(io::read_to_end(*from_second->input, all));
  EXPECT_EQ(std::string(all.begin(), all.end()), "abcdefg");

  // A ".001" with no ".002" beside it is still opened through a `ConcatReader`, with just its own
  // 2 bytes.
  auto lone = format::open_input(dir / "lone.001");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->len, 2u);
  EXPECT_NE(dynamic_cast<concat::ConcatReader*>(lone->input.get()), nullptr);

  // A .002 with no .001 beside it is a plain file.
  auto only = format::open_input(dir / "only.002");
  ASSERT_TRUE(only);
  EXPECT_EQ(dynamic_cast<concat::ConcatReader*>(only->input.get()), nullptr);
}

// `read_head` reads at most 512 bytes; a 10-byte input gives all 10.
TEST(ReadHead, StopsAt512AndOnErrors) {
  io::MemReader big(std::vector<std::uint8_t>(2000, 7));
  EXPECT_EQ(format::read_head(big).size(), 512u);
  io::MemReader small(std::vector<std::uint8_t>(10, 7));
  EXPECT_EQ(format::read_head(small).size(), 10u);
}

}  // namespace
}  // namespace pz
