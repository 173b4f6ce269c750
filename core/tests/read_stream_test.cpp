#include <gtest/gtest.h>

#include "read.hpp"
#include "tar/stream_paths.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Codec {
  const char* ext;
  const char* tool;
  const char* compress;  // reads stdin, writes stdout
  ArchiveFormat format;
};
const Codec kCodecs[] = {
    {".gz", "gzip", "gzip -c", ArchiveFormat::Gz},
    {".xz", "xz", "xz -c", ArchiveFormat::Xz},
    {".zst", "zstd", "zstd -q -c", ArchiveFormat::Zst},
    {".bz2", "bzip2", "bzip2 -c", ArchiveFormat::Bz2},
};

// Two streams (members, frames) one after the other.
fs::path make_concatenated(const TempDir& dir, const Codec& c, const std::string& one, const std::string& two) {
  test::write_file(dir / "one", one);
  test::write_file(dir / "two", two);
  const fs::path out = dir / (std::string("notes.txt") + c.ext);
  EXPECT_EQ(test::run(std::string(c.compress) + " < one > " + test::sh_quote(out.string()) + " && " + c.compress +
                          " < two >> " + test::sh_quote(out.string()),
                      dir.path()),
            0);
  return out;
}

TEST(ReadStreamTest, EveryCodecWithConcatenatedStreams) {
  TempDir dir;
  const std::string one = test::pseudo_random(70 * 1024, 3) + "one", two = "two";
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.ext);
    PZ_CASE_REQUIRES_TOOL(c.tool);
    const fs::path archive = make_concatenated(dir, c, one, two);
    const std::uint64_t len = fs::file_size(archive);

    auto listing = read::list(archive, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->format, c.format);
    ASSERT_EQ(listing->entries.size(), 1u);
    const Entry want{"notes.txt", c.format == ArchiveFormat::Gz ? two.size() : 0, len, false, false};
    EXPECT_EQ(listing->entries[0], want);
    EXPECT_EQ(listing->archive_size, len);

    auto job = Job::create();
    auto report = read::test(archive, std::nullopt, job);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 1u);
    EXPECT_TRUE(report->bad.empty());
    EXPECT_EQ(job->done(), len);
    EXPECT_EQ(job->snapshot().current, "");

    const fs::path out = dir / (std::string("out") + c.ext);
    ExtractOptions o;
    o.only = std::vector<std::string>{};  // the one entry is written whatever the selection
    o.overwrite = Overwrite::Rename;
    for (const char* name : {"notes.txt", "notes (2).txt"}) {
      job = Job::create();
      auto failed = read::extract(archive, out, o, job);
      ASSERT_TRUE(failed) << failed.error().display();
      EXPECT_TRUE(failed->empty());
      EXPECT_EQ(test::read_file(out / name), one + two);
      EXPECT_EQ(job->snapshot().current, "notes.txt");
      EXPECT_EQ(job->total(), len);
      EXPECT_LE(job->done(), job->total());
    }

    auto bytes = read::read_entry(archive, "whatever", std::nullopt, one.size() + two.size());
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(bytes->size(), one.size() + two.size());
    EXPECT_EQ(read::read_entry(archive, "", std::nullopt, one.size() + two.size() - 1).error(),
              read::too_large_error());
  }
}

TEST(ReadStreamTest, EntryNamesFollowTheArchiveName) {
  PZ_REQUIRE_TOOL("gzip");
  TempDir dir;
  test::write_file(dir / "content", "hello");
  const std::pair<const char*, const char*> cases[] = {
      {"notes.txt.gz", "notes.txt"}, {"README", "README"}, {".gz", ".gz"}};
  for (const auto& [file, name] : cases) {
    ASSERT_EQ(test::run(std::string("gzip -c content > ") + test::sh_quote(file), dir.path()), 0);
    auto listing = read::list(dir / file, std::nullopt);
    ASSERT_TRUE(listing) << file;
    EXPECT_EQ(listing->entries.at(0).path, name);
    EXPECT_EQ(listing->entries.at(0).size, 5u);
  }
}

TEST(ReadStreamTest, GzipSizeIsTheTrailerModulo4GiB) {
  PZ_REQUIRE_TOOL("gzip");
  TempDir dir;
  test::write_file(dir / "content", "hello");
  ASSERT_EQ(test::run("gzip -c content > big.gz", dir.path()), 0);
  // The trailer of a 5 GiB stream: 5 * 2^30 mod 2^32 = 2^30.
  std::string bytes = test::read_file(dir / "big.gz");
  const std::uint32_t isize = static_cast<std::uint32_t>((5ull << 30) & 0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>((isize >> (8 * i)) & 0xFF);
  test::write_file(dir / "big.gz", bytes);
  auto listing = read::list(dir / "big.gz", std::nullopt);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.at(0).size, 1ull << 30);
  EXPECT_EQ(listing->entries.at(0).packed, bytes.size());
}

TEST(ReadStreamTest, SplitGzipTakesTheSizeFromTheLastPart) {
  PZ_REQUIRE_TOOL("gzip");
  TempDir dir;
  test::write_file(dir / "content", test::pseudo_random(5000));
  ASSERT_EQ(test::run("gzip -c content > whole && head -c 3000 whole > notes.txt.gz.001"
                      " && tail -c +3001 whole > notes.txt.gz.002",
                      dir.path()),
            0);
  auto listing = read::list(dir / "notes.txt.gz.001", std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->format, ArchiveFormat::Gz);
  EXPECT_EQ(listing->entries.at(0).path, "notes.txt.gz");
  EXPECT_EQ(listing->entries.at(0).size, 5000u);
  EXPECT_EQ(listing->archive_size, fs::file_size(dir / "whole"));
  auto bytes = read::read_entry(dir / "notes.txt.gz.001", "", std::nullopt, 5000);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), test::read_file(dir / "content"));
}

TEST(ReadStreamTest, DamagedGzip) {
  PZ_REQUIRE_TOOL("gzip");
  TempDir dir;
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + "\n";
  test::write_file(dir / "content", text);
  ASSERT_EQ(test::run("gzip -c content > notes.txt.gz", dir.path()), 0);
  std::string bytes = test::read_file(dir / "notes.txt.gz");
  bytes[bytes.size() / 2] ^= 0xFF;
  test::write_file(dir / "notes.txt.gz", bytes);
  const auto archive = dir / "notes.txt.gz";

  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ok, 0u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "notes.txt");

  // Without keep_going the partial file goes; with it, it stays and the
  // failure is recorded.
  auto ended = read::extract(archive, dir / "strict", {}, Job::create());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().subject, "notes.txt");
  EXPECT_FALSE(fs::exists(dir / "strict/notes.txt"));
  ExtractOptions keep;
  keep.keep_going = true;
  auto failed = read::extract(archive, dir / "kept", keep, Job::create());
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].name, "notes.txt");
  EXPECT_TRUE(fs::exists(dir / "kept/notes.txt"));

  EXPECT_FALSE(read::read_entry(archive, "", std::nullopt, 1 << 20));
}

TEST(ReadStreamTest, CancelLeavesNoPartialFile) {
  for (bool keep_going : {false, true}) {
    TempDir dir;
    auto job = Job::create();
    test::CancellingReader decoded(*job, 3 << 20);
    ExtractOptions o;
    o.keep_going = keep_going;
    auto dest = read::Destination::open(dir.path());
    ASSERT_TRUE(dest);
    auto r = tar::extract_stream(dir / "big.bin.xz", decoded, *dest, o, *job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
    EXPECT_TRUE(test::files_in(dir.path()).empty());  // no partial and no temporary file
  }
}

}  // namespace
}  // namespace pz
