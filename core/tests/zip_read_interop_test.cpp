// Archives written by peer tools, read back through every ZIP path.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "zip_read_support.hpp"

namespace pz {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// One way of producing z.zip from src/, with the password needed to read it back; `tool` names
// what the case needs installed.
struct Maker {
  const char* label;
  const char* tool;
  std::string command;  // run in a folder holding src/, writes z.zip
  std::optional<std::string> password;
};

// Takes the method name as its first argument; the folders src and src/sub are written as entries
// before the three files.
const char* kPythonWriter = R"(import zipfile, sys
method = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED,
          'bzip2': zipfile.ZIP_BZIP2, 'lzma': zipfile.ZIP_LZMA}[sys.argv[1]]
with zipfile.ZipFile('z.zip', 'w', method) as z:
    z.write('src')
    z.write('src/sub')
    for name in ['src/a.txt', 'src/sub/b.bin', 'src/empty.txt']:
        z.write(name)
)";

// Zstandard (method 93) entries written by hand: no tool here writes them.
const char* kZstdWriter = R"(import struct, subprocess, zlib
out = b''
central = b''
names = ['src/a.txt', 'src/sub/b.bin', 'src/empty.txt']
for name in names:
    data = open(name, 'rb').read()
    packed = subprocess.run(['zstd', '-q', '-c', '-3'], input=data, capture_output=True, check=True).stdout
    crc = zlib.crc32(data)
    n = name.encode()
    offset = len(out)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, 93, 0, 0x21, crc, len(packed), len(data), len(n), 0) + n + packed
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 63, 0, 93, 0, 0x21, crc, len(packed),
                           len(data), len(n), 0, 0, 0, 0, 0o100644 << 16, offset) + n
cd_offset = len(out)
out += central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(names), len(names), len(central), cd_offset, 0)
open('z.zip', 'wb').write(out)
)";

// Covers several writers, compression methods, data descriptors, forced Zip64, bytes prepended in
// front of the archive (with and without `zip -A` adjusting offsets), and ZipCrypto and AES
// encryption.
std::vector<Maker> makers() {
  const std::string py = "/usr/bin/python3 w.py ";
  return {
      {"zip_deflate", "zip", "zip -q -r z.zip src", {}},
      {"zip_stored", "zip", "zip -q -r -0 z.zip src", {}},
      {"zip_bzip2", "zip", "zip -q -r -Z bzip2 z.zip src", {}},
      {"zip_data_descriptors", "zip", "zip -q -r - src | cat > z.zip", {}},
      {"zip_forced_zip64", "zip", "zip -q -r -fz z.zip src", {}},
      {"zip_zipcrypto", "zip", "zip -q -r -P secret z.zip src", "secret"},
      {"zip_zipcrypto_descriptors", "zip", "zip -q -r -P secret - src | cat > z.zip", "secret"},
      {"zip_prefixed", "zip", "zip -q -r y.zip src && printf 'MZ stub of 32 bytes............' > stub && cat stub y.zip > z.zip", {}},
      {"zip_prefixed_adjusted", "zip",
       "zip -q -r y.zip src && printf 'MZ stub of 32 bytes............' > stub && cat stub y.zip > z.zip && zip -q -A z.zip", {}},
      {"zip_forced_zip64_prefixed", "zip",
       "zip -q -r -fz y.zip src && printf 'MZ stub of 32 bytes............' > stub && cat stub y.zip > z.zip", {}},
      {"sevenzip_copy", "7zz", "7zz a -tzip -mm=Copy z.zip src >/dev/null", {}},
      {"sevenzip_deflate", "7zz", "7zz a -tzip -mm=Deflate z.zip src >/dev/null", {}},
      {"sevenzip_deflate64", "7zz", "7zz a -tzip -mm=Deflate64 z.zip src >/dev/null", {}},
      {"sevenzip_bzip2", "7zz", "7zz a -tzip -mm=BZip2 z.zip src >/dev/null", {}},
      {"sevenzip_lzma", "7zz", "7zz a -tzip -mm=LZMA z.zip src >/dev/null", {}},
      {"sevenzip_xz", "7zz", "7zz a -tzip -mm=XZ z.zip src >/dev/null", {}},
      {"sevenzip_aes128", "7zz", "7zz a -tzip -psecret -mem=AES128 z.zip src >/dev/null", "secret"},
      {"sevenzip_aes192", "7zz", "7zz a -tzip -psecret -mem=AES192 z.zip src >/dev/null", "secret"},
      {"sevenzip_aes256", "7zz", "7zz a -tzip -psecret -mem=AES256 z.zip src >/dev/null", "secret"},
      {"sevenzip_aes256_lzma", "7zz", "7zz a -tzip -mm=LZMA -psecret -mem=AES256 z.zip src >/dev/null", "secret"},
      {"sevenzip_zipcrypto", "7zz", "7zz a -tzip -psecret -mem=ZipCrypto z.zip src >/dev/null", "secret"},
      {"bsdtar_deflate", "bsdtar", "bsdtar --format zip -cf z.zip src", {}},
      {"bsdtar_stored", "bsdtar", "bsdtar --format zip --options zip:compression=store -cf z.zip src", {}},
      {"bsdtar_aes256", "bsdtar", "bsdtar --format zip --options zip:encryption=aes256 --passphrase secret -cf z.zip src",
       "secret"},
      {"bsdtar_aes128", "bsdtar", "bsdtar --format zip --options zip:encryption=aes128 --passphrase secret -cf z.zip src",
       "secret"},
      {"bsdtar_zipcrypto", "bsdtar",
       "bsdtar --format zip --options zip:encryption=traditional --passphrase secret -cf z.zip src", "secret"},
      {"python_stored", "python", py + "stored", {}},
      {"python_deflated", "python", py + "deflated", {}},
      {"python_bzip2", "python", py + "bzip2", {}},
      {"python_lzma", "python", py + "lzma", {}},
      {"crafted_zstd", "zstd", "/usr/bin/python3 zstd.py", {}},
  };
}

// Parameterised over makers(); each Maker runs as its own named test case.
class ZipReadInterop : public ::testing::TestWithParam<Maker> {};

TEST_P(ZipReadInterop, ListsReadsTestsAndExtractsEveryFile) {
  const Maker& m = GetParam();
  // The Python writers pass an empty tool name instead of "python"; cases whose tool is missing
  // return early rather than fail.
  if (!test::case_has_tool(std::string(m.tool) == "python" ? "" : m.tool)) return;
  TempDir dir;
  std::string text;
  // About 4,000 repetitive lines compress well, the 70,000 pseudo-random bytes barely compress,
  // and the empty file tests zero-length entries.
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7 % 1000) + " of the compressible text\n";
  const std::map<std::string, std::string> files = {
      {"src/a.txt", text}, {"src/sub/b.bin", test::pseudo_random(70000, 3)}, {"src/empty.txt", ""}};
  for (const auto& [name, content] : files) test::write_file(dir / name, content);
  test::write_file(dir / "w.py", kPythonWriter);
  test::write_file(dir / "zstd.py", kZstdWriter);
  // Both writer scripts are placed in every folder, but only the command chosen by the case runs.
  ASSERT_EQ(test::run(m.command, dir.path()), 0) << m.command;
  const fs::path zip = dir / "z.zip";

  auto listing = test::zip_list(zip);
  ASSERT_TRUE(listing) << listing.error().display();
  std::set<std::string> listed_files;
  for (const auto& e : listing->entries) {
    if (e.is_dir) continue;
    listed_files.insert(e.path);
    // Folder entries are skipped; every file listed must be one of the three sources, with its
    // exact size.
    ASSERT_TRUE(files.contains(e.path)) << e.path;
    EXPECT_EQ(e.size, files.at(e.path).size()) << e.path;
    // bsdtar leaves empty files unencrypted.
    if (e.size > 0) EXPECT_EQ(e.encrypted, m.password.has_value()) << e.path;
  }
  EXPECT_EQ(listed_files.size(), files.size());
  EXPECT_EQ(listing->encrypted, m.password.has_value());

  for (const auto& [name, content] : files) {
    auto bytes = test::zip_read(zip, name, m.password);
    ASSERT_TRUE(bytes) << name << ": " << bytes.error().display();
    // Compared as a bool because printing 70,000 binary bytes on failure would bury the report.
    EXPECT_TRUE(*bytes == content) << name;
  }

  auto job = Job::create();
  auto report = test::zip_test(zip, m.password, job);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, files.size());
  EXPECT_TRUE(report->bad.empty()) << report->bad.front().first << ": " << report->bad.front().second;
  // Progress must at least cover the largest file, so reading the data advances the job.
  EXPECT_GE(job->done(), fs::file_size(dir / "src/sub/b.bin"));
  // Each archive byte counts once: what goes uncounted is at most the stub
  // in front and a data descriptor (24 bytes) after each entry.
  const std::uint64_t uncounted = 31 + 24 * listing->entries.size();
  // Progress may fall short of the total by the uncounted bytes but must never go beyond it, which
  // would mean a byte was counted twice.
  EXPECT_LE(job->done(), job->total());
  EXPECT_GE(job->done() + uncounted, job->total());

  ExtractOptions options;
  options.password = m.password;
  auto extracting = Job::create();
  // A separate job, so extraction progress is measured on its own and not added to the test run's
  // count.
  auto failures = test::zip_extract(zip, dir / "out", options, extracting);
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  EXPECT_LE(extracting->done(), extracting->total());
  EXPECT_GE(extracting->done() + uncounted, extracting->total());
  for (const auto& [name, content] : files) EXPECT_TRUE(test::read_file(dir / "out" / name) == content) << name;
}

// The same paths reached through the engine's reading operations: a plain
// archive, a split set and a self-extracting-style file.
TEST(ZipReadEngine, ListTestExtractAndPreviewThroughReadOperations) {
  // Only 7zz is checked for, although the same command also runs zip.
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  const std::string big = test::pseudo_random(250000, 11);
  test::write_file(dir / "src/big.bin", big);
  test::write_file(dir / "src/note.txt", "note");
  // -v100k splits the 250,000-byte archive into volumes of 100 KB (split.zip.001, .002, …);
  // setup.exe is plain.zip with bytes added in front.
  ASSERT_EQ(test::run("zip -q -r -0 plain.zip src && 7zz a -tzip -mm=Copy -v100k split.zip src >/dev/null && "
                      "printf 'stub bytes in front' > stub && cat stub plain.zip > setup.exe",
                      dir.path()),
            0);
  // Each path is opened through read:: without naming a format, so detection has to recognise a
  // split volume and a prefixed file as ZIP.
  for (const char* name : {"plain.zip", "split.zip.001", "setup.exe"}) {
    const fs::path p = dir / name;
    auto listing = read::list(p, {});
    ASSERT_TRUE(listing) << name << ": " << listing.error().display();
    EXPECT_EQ(listing->format, ArchiveFormat::Zip);
    // Three entries: the src folder and its two files; testing below counts only the two files.
    EXPECT_EQ(listing->entries.size(), 3u) << name;
    auto job = Job::create();
    auto report = read::test(p, {}, job);
    ASSERT_TRUE(report) << name << ": " << report.error().display();
    EXPECT_EQ(report->ok, 2u) << name;
    EXPECT_TRUE(report->bad.empty()) << name;
    // The job's total equals the archive size the listing reports; for the split set that is the
    // size the reader reports for it.
    EXPECT_EQ(job->total(), listing->archive_size);
    EXPECT_GE(job->done(), big.size());
    EXPECT_LE(job->done(), job->total());
    auto extracting = Job::create();
    auto failures = read::extract(p, dir / (std::string("out-") + name), {}, extracting);
    ASSERT_TRUE(failures) << name << ": " << failures.error().display();
    EXPECT_GE(extracting->done(), big.size());
    EXPECT_LE(extracting->done(), extracting->total());
    EXPECT_TRUE(test::read_file(dir / (std::string("out-") + name) / "src/big.bin") == big) << name;
    // Preview with a 100-byte limit, which the 4-byte note fits.
    auto note = read::read_entry(p, "src/note.txt", {}, 100);
    ASSERT_TRUE(note) << name;
    EXPECT_EQ(std::string(note->begin(), note->end()), "note");
  }
}

// Test names come from each Maker's label, so a failing writer can be seen in the output.
INSTANTIATE_TEST_SUITE_P(Tools, ZipReadInterop, ::testing::ValuesIn(makers()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace pz
