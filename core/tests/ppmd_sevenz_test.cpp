// 7z archives whose folders use the PPMd coder (variant H), made by 7-Zip:
// orders and model sizes, solid and not, behind AES, read through listing,
// test and preview; damaged data and a model size too large.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cstring>
#include <string>
#include <vector>

#include "pz/error.hpp"
#include "ppmd_test_data.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;

struct SevenZCase {
  std::string name;
  std::string switches;  // after "7zz a -t7z"
};

class PpmdSevenZ : public ::testing::TestWithParam<SevenZCase> {};

TEST_P(PpmdSevenZ, ReadsSevenZipArchivesByteForByte) {
  PZ_REQUIRE_TOOL("7zz");
  const SevenZCase& c = GetParam();
  test::TempDir dir;
  const auto [files, archive, password, made] = test::pack_ppmd_corpus(dir.path(), "-t7z " + c.switches, "a.7z");
  ASSERT_TRUE(made);
  const bool solid = c.switches.find("-ms=off") == std::string::npos;

  auto listing = read::list(archive, password);
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->entries.size(), files.size() + 1);  // and the folder

  // The test reads every entry and checks its CRC-32.
  auto report = read::test(archive, password, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->bad.empty()) << report->bad.front().first << ": " << report->bad.front().second;
  EXPECT_EQ(report->ok, files.size());

  // A solid block is decoded from its start for each entry read: two suffice there.
  for (const auto& [name, content] : files) {
    if (solid && name != "prose.txt" && name != "runs.bin") continue;
    auto got = read::read_entry(archive, "src/" + name, password, 200 << 20);
    ASSERT_TRUE(got) << name << ": " << got.error().display();
    EXPECT_TRUE(std::string(got->begin(), got->end()) == content) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PpmdSevenZ,
    ::testing::Values(SevenZCase{"DefaultSolid", "-m0=PPMd -ms=on"},
                      SevenZCase{"Order2Mem1mNotSolid", "-m0=PPMd:o=2:mem=1m -ms=off"},
                      SevenZCase{"Order16Mem1mSolid", "-m0=PPMd:o=16:mem=1m -ms=on"},
                      SevenZCase{"Order32Mem4mNotSolid", "-m0=PPMd:o=32:mem=4m -ms=off"},
                      SevenZCase{"AesData", "-m0=PPMd:o=8:mem=2m -psecret -mhe=off"},
                      SevenZCase{"AesDataAndHeaders", "-m0=PPMd:o=4:mem=1m -ms=off -psecret -mhe=on"}),
    [](const auto& info) { return info.param.name; });

// One PPMd folder of text in an archive whose header is stored as it is.
fs::path plain_header_archive(const test::TempDir& dir, const std::string& data) {
  test::write_file(dir / "t.txt", data);
  EXPECT_EQ(test::run("7zz a -t7z -m0=PPMd:o=6:mem=1m -mhc=off a.7z t.txt >/dev/null", dir.path()), 0);
  return dir / "a.7z";
}

TEST(PpmdSevenZ, DamagedDataIsReportedNotCrashed) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  const std::string data = test::prose(300000, 9);
  const fs::path archive = plain_header_archive(dir, data);
  const std::string good = test::read_file(archive);
  // The packed stream starts right after the 32-byte signature header.
  for (std::size_t at : {std::size_t{32}, std::size_t{33}, std::size_t{40}, std::size_t{2000}, std::size_t{20000}}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x21);
    test::write_file(archive, bad);
    auto report = read::test(archive, {}, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 0u) << "flip at " << at;
    ASSERT_FALSE(report->bad.empty()) << "flip at " << at;
    auto bytes = read::read_entry(archive, "t.txt", {}, 1 << 20);
    EXPECT_FALSE(bytes) << "flip at " << at;
  }
}

TEST(PpmdSevenZ, HugeModelPropertyIsRefused) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  const fs::path archive = plain_header_archive(dir, test::prose(5000, 3));
  std::string bytes = test::read_file(archive);
  // Coder 03 04 01 with 5 property bytes: order 6, then the memory size.
  const std::string coder("\x23\x03\x04\x01\x05\x06", 6);
  const std::size_t at = bytes.rfind(coder);
  ASSERT_NE(at, std::string::npos);
  std::memset(bytes.data() + at + coder.size(), 0xFF, 4);
  // The header's CRC, then the start header's CRC over it.
  std::uint64_t next_offset = 0, next_size = 0;
  std::memcpy(&next_offset, bytes.data() + 12, 8);
  std::memcpy(&next_size, bytes.data() + 20, 8);
  const std::uint32_t next_crc = libdeflate_crc32(0, bytes.data() + 32 + next_offset, next_size);
  std::memcpy(bytes.data() + 28, &next_crc, 4);
  const std::uint32_t start_crc = libdeflate_crc32(0, bytes.data() + 12, 20);
  std::memcpy(bytes.data() + 8, &start_crc, 4);
  test::write_file(archive, bytes);

  auto got = read::read_entry(archive, "t.txt", {}, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().display().find("PPMd model memory of 4096 MiB is above the limit"), std::string::npos)
      << got.error().display();
}

}  // namespace
}  // namespace pz
