// ZIP method 98 (PPMd variant I) written by 7-Zip and read through the ZIP
// paths: orders, model sizes, both restoration methods, both encryptions,
// data larger than the model memory, and damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/ppmd_i.hpp"
#include "pz/error.hpp"
#include "ppmd_test_data.hpp"
#include "zip_read_support.hpp"

namespace pz {
namespace {

struct ZipCase {
  std::string name;
  std::string switches;  // after "7zz a -tzip"
  bool all_paths = false;  // also the test and the preview read (each decodes everything again)
};

class PpmdZip : public ::testing::TestWithParam<ZipCase> {};

// Packs the corpus with 7zz, extracts it and compares every file byte for byte. Cases flagged
// all_paths then also run the archive test, which must count every file as good, and a preview
// read of each entry.
TEST_P(PpmdZip, ReadsSevenZipArchivesByteForByte) {
  PZ_REQUIRE_TOOL("7zz");
  const ZipCase& c = GetParam();
  test::TempDir dir;
  const auto [files, zip, password, made] = test::pack_ppmd_corpus(dir.path(), "-tzip " + c.switches, "z.zip");
  ASSERT_TRUE(made);

  // The outer result fails only when the extraction as a whole cannot run. The list inside it
  // names the entries that failed and must be empty.
  auto failures = test::zip_extract(zip, dir / "out", {.password = password});
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  // Extraction keeps the stored paths, so each corpus file lands under out/src/.
  for (const auto& [name, content] : files) EXPECT_TRUE(test::read_file(dir / "out" / "src" / name) == content) << name;
  if (!c.all_paths) return;

  auto report = test::zip_test(zip, password);
  ASSERT_TRUE(report) << report.error().display();
  // The streamed message is built only when the check fails, so front() is reached only when bad
  // holds an entry.
  EXPECT_TRUE(report->bad.empty()) << report->bad.front().first << ": " << report->bad.front().second;
  EXPECT_EQ(report->ok, files.size());
  for (const auto& [name, content] : files) {
    auto got = test::zip_read(zip, "src/" + name, password);
    ASSERT_TRUE(got) << name << ": " << got.error().display();
    EXPECT_TRUE(*got == content) << name << " differs (" << got->size() << " bytes, want " << content.size() << ")";
  }
}

// Only Default and Aes256 run all three read paths; the other cases check extraction alone. The
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Settings, PpmdZip,
    ::testing::Values(ZipCase{"Default", "-mm=PPMd", true}, ZipCase{"Order2", "-mm=PPMd:o=2:mem=1m"},
                      ZipCase{"Order4Mem1m", "-mm=PPMd:o=4:mem=1m"}, ZipCase{"Order16Mem1m", "-mm=PPMd:o=16:mem=1m"},
                      ZipCase{"Order8Mem2mCutOff", "-mm=PPMd:o=8:mem=2m:a=1"},
                      ZipCase{"Order16Mem1mCutOff", "-mm=PPMd:o=16:mem=1m:a=1"},
                      ZipCase{"Order6Mem32m", "-mm=PPMd:o=6:mem=32m"},
                      ZipCase{"ZipCrypto", "-mm=PPMd:o=6:mem=1m -psecret -mem=ZipCrypto"},
                      ZipCase{"Aes256", "-mm=PPMd:o=10:mem=2m:a=1 -psecret -mem=AES256", true}),
    [](const auto& info) { return info.param.name; });

// Compresses 300000 bytes of prose and flips one bit at each of five offsets into the entry's
// data, one offset per pass. Each pass expects the test to report the single entry as bad, with a
// message naming PPMd, a checksum or a declared value.
TEST(PpmdZip, DamagedEntryDataFailsThatEntry) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  const std::string data = test::prose(300000, 11);
  test::write_file(dir / "t.txt", data);
  ASSERT_EQ(test::run("7zz a -tzip -mm=PPMd:o=8:mem=1m z.zip t.txt >/dev/null", dir.path()), 0);
  const std::string good = test::read_file(dir / "z.zip");
  // The fixed part of a local header is 30 bytes and the name adds 5, so the data begins at offset
  // 35. This holds only while 7zz writes no extra field.
  const std::size_t data_start = 30 + 5;  // local header, the name t.txt, no extra field
  ASSERT_EQ(good.substr(30, 5), "t.txt");
  for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{500}, std::size_t{30000}}) {
    std::string bad = good;
    bad[data_start + at] = static_cast<char>(bad[data_start + at] ^ 0x40);
    // Each damaged copy starts from `good`, so every pass carries exactly one flipped bit.
    test::write_file(dir / "z.zip", bad);
    auto report = test::zip_test(dir / "z.zip");
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 0u) << "flip at " << at;
    ASSERT_EQ(report->bad.size(), 1u) << "flip at " << at;
    const std::string& message = report->bad[0].second;
    EXPECT_TRUE(message.find("PPMd") != std::string::npos || message.find("checksum") != std::string::npos ||
                message.find("declared") != std::string::npos)
        << "flip at " << at << ": " << message;
  }
}

}  // namespace
}  // namespace pz
