// 7z headers that decode to far more than they are stored in: millions of
// files from a few kilobytes, or a real header followed by a gigabyte of
// zeros. They are refused as damaged headers before they are decoded, in
// little memory; real headers of the same shape, many files with long
// paths of one pattern, still open.
#include <gtest/gtest.h>

#include "read.hpp"
#include "sevenz/header.hpp"
#include "sevenz/ids.hpp"
#include "sevenz_craft.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
namespace prop = sevenz::prop;
using namespace test::sevenz_craft;

// The encoded header of an archive whose packed data is `packed_before`
// followed by the LZMA2 stream of the header, `coded`, that decodes to
// `decoded` bytes.
Bytes archive_with_coded_header(const Bytes& packed_before, const Bytes& coded, std::uint64_t decoded) {
  const Bytes header = cat({{prop::kEncodedHeader, prop::kPackInfo}, num(packed_before.size()), num(1), {prop::kSize},
                            num(coded.size()), kEnd, {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1),
                            {0x21, 0x21, 1, kDictionary1MiB}, {prop::kCodersUnpackSize}, num(decoded), kEnd, kEnd});
  return archive(cat({packed_before, coded}), header);
}

// 20 million files without data from a few kilobytes: the bit of each says
// so, and padding the reader passes over makes the header long enough for
// the count.
Bytes many_empty_files_bomb() {
  constexpr std::uint64_t kFiles = 20'000'000;
  const Bytes bits(kFiles / 8, 0xFF);
  const Bytes padding(kFiles, 0);
  const Bytes plain = cat({{prop::kHeader, prop::kFilesInfo}, num(kFiles), {prop::kEmptyStream}, num(bits.size()), bits,
                           {prop::kDummy}, num(padding.size()), padding, kEnd, kEnd});
  return archive_with_coded_header({}, lzma2(plain), plain.size());
}

// A real archive whose coded header decodes to its plain header followed
// by zeros, about `size` bytes in all.
Bytes zero_padded_header_bomb(const fs::path& dir, std::uint64_t size) {
  if (!fs::exists(dir / "real.7z")) {
    test::make_source_tree(dir);
    EXPECT_EQ(test::run("7zz a -t7z -bd -bso0 -mhc=off real.7z src", dir), 0);
  }
  const std::string real = test::read_file(dir / "real.7z");
  Bytes signature(real.begin(), real.begin() + 32);
  std::uint64_t offset = 0, header_size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = offset << 8 | signature[12 + i];
    header_size = header_size << 8 | signature[20 + i];
  }
  const Bytes packed(real.begin() + 32, real.begin() + 32 + static_cast<std::ptrdiff_t>(offset));
  const Bytes plain(real.begin() + 32 + static_cast<std::ptrdiff_t>(offset),
                    real.begin() + 32 + static_cast<std::ptrdiff_t>(offset + header_size));
  const auto [coded, decoded] = lzma2_of_zeros_after(plain, size);
  EXPECT_GT(decoded, size - (4 << 20));
  return archive_with_coded_header(packed, coded, decoded);
}

TEST(SevenZHeaderBomb, RefusedBeforeDecodingInLittleMemory) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  const std::string too_large = "The archive is damaged: the header is too large";
  const std::string expanding = "The archive is damaged: the header decodes to far more than it is stored in";
  struct Case {
    const char* label;
    Bytes archive;
    std::size_t max_size;
    std::string error;
  } cases[] = {
      {"20 million files without data", many_empty_files_bomb(), 4 << 10, expanding},
      {"a real header followed by a gigabyte of zeros",
       zero_padded_header_bomb(dir.path(), (std::uint64_t{1} << 30) - 1), 256 << 10, too_large},
      {"a real header followed by 256 MiB of zeros", zero_padded_header_bomb(dir.path(), 256 << 20), 128 << 10,
       expanding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.archive.size(), c.max_size);
    const fs::path path = dir / "bomb.7z";
    test::write_bytes(path, c.archive);
    std::string listed, tested, extracted;
    const test::MeasuredRun run = test::run_measured([&] {
      auto listing = read::list(path, std::nullopt);
      auto report = read::test(path, std::nullopt, Job::create());
      auto written = read::extract(path, dir / "out", ExtractOptions{}, Job::create());
      // Checked here, in the child, and answered as one flag.
      return !listing && listing.error().kind == CoreError::Kind::Corrupt &&
             listing.error().display() == c.error && report && report->ok == 0 &&
             report->bad.size() == 1 && report->bad[0].first == "(archive header)" && !written;
    });
    EXPECT_TRUE(run.ok) << "listing, test and extraction refuse the header as damaged";
    EXPECT_GE(run.peak_growth_kib, 0);
    EXPECT_LT(run.peak_growth_kib, 64 * 1024) << "peak growth in KiB";
    auto listing = read::list(path, std::nullopt);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().display(), c.error);
  }
}

// Counts that the header's bytes would allow but its packed size does not:
// each is refused before its records are made.
TEST(SevenZHeaderBomb, RecordsBeyondTheHeadersMemoryAreRefused) {
  const Bytes files = cat({{prop::kHeader, prop::kFilesInfo}, num(100'000), {prop::kDummy}, num(100'000),
                           Bytes(100'000, 0), kEnd, kEnd});
  const Bytes folders = cat({{prop::kHeader, prop::kMainStreamsInfo, prop::kUnpackInfo, prop::kFolder}, num(100'000),
                             {0}, Bytes(100'000, 0)});
  struct Case {
    const char* label;
    Bytes header;
    std::string error;
  } cases[] = {
      {"files", files, "number of files out of range"},
      {"folders", folders, "number of blocks out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Stored as it is, the header has room for its records.
    auto stored = sevenz::parse_header(c.header, sevenz::header_memory_limit(c.header.size()) - c.header.size());
    EXPECT_TRUE(stored || stored.error().description != c.error) << stored.error().description;
    // Packed a hundred times smaller, it has not.
    auto packed = sevenz::parse_header(c.header, sevenz::header_memory_limit(c.header.size() / 100) - c.header.size());
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().description, c.error);
  }
}

// 1,000 files with 840-character paths of one pattern: 7zz packs their
// header about 900 times smaller than it is; it opens and lists.
TEST(SevenZHeaderBomb, RealHeaderOfManyLongSimilarPathsOpens) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  fs::path folder = dir / "src";
  for (int i = 0; i < 3; ++i) folder /= std::string(200, 'x');
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%06d", i);
    test::write_file(folder / (std::string(230, 'y') + number), "");
    fs::last_write_time(folder / (std::string(230, 'y') + number), fs::file_time_type{});
  }
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 coded.7z src && 7zz a -t7z -bd -bso0 -mhc=off plain.7z src", dir.path()), 0);
  EXPECT_GT(fs::file_size(dir / "plain.7z") / fs::file_size(dir / "coded.7z"), 500u) << "a high ratio";
  auto listing = read::list(dir / "coded.7z", std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->entries.size(), 1004u);
  auto report = read::test(dir / "coded.7z", std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->bad.empty());
  EXPECT_EQ(report->ok, 1000u);
}

}  // namespace
}  // namespace pz
