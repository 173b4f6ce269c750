// 7z archives written by 7zz and py7zr, read back through every 7z path:
// listing, test, extraction and the preview read.
#include <gtest/gtest.h>

#include "read.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// One way of writing the test archive: `command` runs with the temporary folder as its working
// directory. `archive` is the file it leaves behind, which is the first volume for a split
// archive. `password` is what the reader is given and whether entries should be flagged encrypted.
// `solid` is what the listing should report.
struct Maker {
  const char* label;
  std::string command;  // run in a folder holding src/
  std::string archive = "x.7z";
  std::optional<std::string> password = {};
  bool solid = true;
};

// The first argument picks the filter chain; the optional second is the password. In the AES
// chains the compressor comes first and AES second.
const char* kPy7zrWriter = R"(import py7zr, sys
filters = {
    'zstd': [{'id': py7zr.FILTER_ZSTD, 'level': 3}],
    'x86_lzma2': [{'id': py7zr.FILTER_X86}, {'id': py7zr.FILTER_LZMA2, 'preset': 6}],
    'aes': [{'id': py7zr.FILTER_LZMA2, 'preset': 6}, {'id': py7zr.FILTER_CRYPTO_AES256_SHA256}],
    'zstd_aes': [{'id': py7zr.FILTER_ZSTD}, {'id': py7zr.FILTER_CRYPTO_AES256_SHA256}],
}[sys.argv[1]]
password = sys.argv[2] if len(sys.argv) > 2 else None
with py7zr.SevenZipFile('x.7z', 'w', filters=filters, password=password) as z:
    z.writeall('src')
)";

// Each 7zz case appends its switches to `a`, which already names x.7z and src. With -v40k, 7zz
// writes volumes, and the test opens x.7z.001.
std::vector<Maker> makers() {
  const std::string a = "7zz a -t7z -bd -bso0 x.7z src ";
  const std::string py = "/usr/bin/python3 w.py ";
  return {
      {"lzma2", a},
      {"lzma2_non_solid", a + "-ms=off", "x.7z", {}, false},
      {"lzma2_two_files_a_block", a + "-ms=2f"},
      {"lzma2_chunked_threads", a + "-m0=LZMA2:d=1m:c=64k -mmt=4"},
      {"lzma", a + "-m0=LZMA"},
      {"bcj", a + "-mf=BCJ"},
      {"bcj2", a + "-mf=BCJ2"},
      {"arm64", a + "-mf=ARM64"},
      {"arm", a + "-mf=ARM"},
      {"arm_thumb", a + "-mf=ARMT"},
      {"powerpc", a + "-mf=PPC"},
      {"sparc", a + "-mf=SPARC"},
      {"ia64", a + "-mf=IA64"},
      {"delta", a + "-m0=Delta:4 -m1=LZMA2"},
      {"bzip2", a + "-m0=BZip2"},
      {"deflate", a + "-m0=Deflate"},
      {"deflate64", a + "-m0=Deflate64"},
      {"copy", a + "-m0=Copy", "x.7z", {}, false},  // 7zz puts each stored file in a folder of its own
      {"copy_plain_header", a + "-m0=Copy -mhc=off", "x.7z", {}, false},
      {"aes", a + "-psecret -mhe=off", "x.7z", "secret"},
      {"aes_encrypted_header", a + "-psecret -mhe=on", "x.7z", "secret"},
      {"aes_non_solid", a + "-psecret -ms=off", "x.7z", "secret", false},
      {"split_volumes", a + "-v40k", "x.7z.001"},
      {"py7zr_zstd", py + "zstd"},
      {"py7zr_x86_lzma2", py + "x86_lzma2"},
      {"py7zr_aes", py + "aes secret", "x.7z", "secret"},
      {"py7zr_zstd_aes", py + "zstd_aes secret", "x.7z", "secret"},
  };
}

// Lets gtest print a case by its label instead of the struct's bytes.
void PrintTo(const Maker& m, std::ostream* os) { *os << m.label; }

class SevenZInterop : public testing::TestWithParam<Maker> {};

TEST_P(SevenZInterop, ReadBack) {
  PZ_REQUIRE_TOOL("7zz");
  const Maker& m = GetParam();
  TempDir dir;
  test::make_source_tree(dir.path());
  // The script is written in every case, though only the py7zr commands run it.
  test::write_file(dir / "w.py", kPy7zrWriter);
  ASSERT_EQ(test::run(m.command, dir.path()), 0);
  const fs::path archive = dir / m.archive;
  const test::Tree source = test::snapshot(dir / "src");

  auto listing = read::list(archive, m.password);
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->format, ArchiveFormat::SevenZ);
  EXPECT_EQ(listing->encrypted, m.password.has_value());
  EXPECT_EQ(listing->solid, m.solid);
  std::size_t files = 0;
  std::uint64_t packed = 0;
  for (const auto& e : listing->entries) {
    ASSERT_TRUE(e.path == "src" || e.path.starts_with("src/")) << e.path;
    // Strips the leading "src/" so the path matches the snapshot's keys. The root "src" itself has
    // no key in the snapshot and is skipped.
    const std::string rel = e.path == "src" ? "" : e.path.substr(4);
    if (rel.empty()) continue;
    ASSERT_TRUE(source.contains(rel)) << e.path;
    EXPECT_EQ(e.is_dir, source.at(rel) == "<dir>") << e.path;
    if (!e.is_dir) {
      ++files;
      // Sizes are only checked for files, since a folder's snapshot value is the "<dir>" marker.
      EXPECT_EQ(e.size, source.at(rel).size()) << e.path;
    }
    EXPECT_EQ(e.encrypted, m.password.has_value());
    packed += e.packed;
  }
  // make_source_tree makes six files: a.txt, b.bin, c.txt, empty.txt, the non-Latin-1 one and
  // tool.bin.
  EXPECT_EQ(files, 6u);
  EXPECT_GT(packed, 0u);
  // Packed data must be less than the archive, since headers take room too.
  EXPECT_LT(packed, listing->archive_size);

  auto job = Job::create();
  auto report = read::test(archive, m.password, job);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, 6u);
  // gtest builds the streamed message only when the check fails, so `bad[0]` is read only when
  // `bad` holds at least one failure.
  EXPECT_TRUE(report->bad.empty()) << report->bad[0].first << ": " << report->bad[0].second;
  // Progress of a test run is counted in archive bytes, so it ends with done equal to total.
  EXPECT_EQ(job->snapshot().done, listing->archive_size);
  EXPECT_EQ(job->snapshot().total, listing->archive_size);

  job = Job::create();
  // Extraction recreates src/ under out/, which is then compared with the source snapshot.
  auto failures = read::extract(archive, dir / "out", ExtractOptions{.password = m.password}, job);
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  EXPECT_EQ(test::snapshot(dir / "out" / "src"), source);

  // The preview is asked for with backslash separators. The 1 MiB limit is well above b.bin's
  // 70000 bytes.
  auto bytes = read::read_entry(archive, "src\\sub\\b.bin", m.password, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), source.at("sub/b.bin"));
}

// Test names carry the label, e.g. Writers/SevenZInterop.ReadBack/bcj2.
INSTANTIATE_TEST_SUITE_P(Writers, SevenZInterop, testing::ValuesIn(makers()),
                         [](const auto& info) { return std::string(info.param.label); });

// LZMA2 of 17 MiB (more than 16) in independent 1 MiB blocks: decoded on several
// threads, handed out in order; behind AES too.
TEST(SevenZInterop, LargeBlockOfIndependentLzma2Chunks) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  std::string big;
  // At least 14 MiB of text. Together with the 3 MiB tail.bin this makes the 17 MiB, which c=1m
  // cuts into 1 MiB chunks.
  for (std::uint64_t i = 0; big.size() < (14u << 20); ++i) big += "record " + std::to_string(i * 7919 % 100003) + " of the log\n";
  test::write_file(dir / "src" / "big.log", big);
  test::write_file(dir / "src" / "tail.bin", test::pseudo_random(3 << 20, 2));
  for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("secret")}) {
    SCOPED_TRACE(password ? "AES" : "plain");
    const std::string name = password ? "aes.7z" : "x.7z";
    // The AES pass also encrypts the header (-mhe=on), so even the listing needs the password.
    ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mx=1 -m0=LZMA2:d=1m:c=1m -mmt=4 " + std::string(password ? "-psecret -mhe=on " : "") +
                            name + " src",
                        dir.path()),
              0);
    auto report = read::test(dir / name, password, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 2u);
    EXPECT_TRUE(report->bad.empty());
    const fs::path out = dir / ("out-" + name);
    auto failures = read::extract(dir / name, out, ExtractOptions{.password = password}, Job::create());
    ASSERT_TRUE(failures) << failures.error().display();
    EXPECT_TRUE(failures->empty());
    // Compared with EXPECT_TRUE so a failure does not print 14 MiB of text.
    EXPECT_TRUE(test::read_file(out / "src" / "big.log") == big);
    EXPECT_EQ(test::read_file(out / "src" / "tail.bin"), test::pseudo_random(3 << 20, 2));
  }
}

}  // namespace
}  // namespace pz
