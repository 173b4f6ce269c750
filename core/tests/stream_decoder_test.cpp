#include <gtest/gtest.h>

#include "read.hpp"
#include "tar/tar_format.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::TempDir;
using test::write_file;

// Decodes a whole file; returns the content or "error: <text>".
std::string decode(ArchiveFormat f, const fs::path& p) {
  auto file = io::File::open_read(p);
  if (!file) return "error: " + file.error().text;
  auto dec = tar::open_stream_decoder(f, std::make_unique<io::File>(std::move(*file)));
  if (!dec) return "error: " + dec.error().display();
  std::vector<std::uint8_t> out;
  auto r = io::read_to_end(**dec, out);
  if (!r) return "error: " + r.error().text;
  return std::string(out.begin(), out.end());
}

TEST(StreamDecoder, ConcatenatedMembersDecodeInSequence) {
  TempDir dir;
  const std::string a = test::pseudo_random(70000, 3), b = "second member\n";
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  struct Case {
    ArchiveFormat f;
    std::string tool, ext;
  } cases[] = {
      {ArchiveFormat::Gz, "gzip -c", "gz"},
      {ArchiveFormat::Xz, "xz -c", "xz"},
      // Several blocks per stream: decoded on several threads.
      {ArchiveFormat::Xz, "xz -T3 --block-size=16KiB -c", "xz"},
      {ArchiveFormat::Zst, "zstd -q -c", "zst"},
      {ArchiveFormat::Bz2, "bzip2 -c", "bz2"},
  };
  for (const auto& c : cases) {
    const std::string out = "multi" + std::to_string(&c - cases) + "." + c.ext;
    ASSERT_EQ(run(c.tool + " a > " + out + " && " + c.tool + " b >> " + out, dir.path()), 0);
    EXPECT_EQ(decode(c.f, dir / out), a + b) << c.ext;
  }
}

// Windows past 2 MiB live in blocks of their own (huge pages where the
// system gives them): matches that reach far back still decode right.
TEST(StreamDecoder, ZstdLargeWindowsDecode) {
  TempDir dir;
  // A 3 MiB random run, then the same run again: every match of the second
  // copy reaches 3 MiB back.
  const std::string part = test::pseudo_random(3 << 20, 11);
  write_file(dir / "a", part + part);
  for (std::string window : {"22", "24"}) {
    ASSERT_EQ(run("zstd -q --long=" + window + " -c a > a" + window + ".zst", dir.path()), 0);
    const auto got = decode(ArchiveFormat::Zst, dir / ("a" + window + ".zst"));
    EXPECT_TRUE(got == part + part) << "window log " << window << ": " << got.substr(0, 80);
  }
  // The long match really was used: the stream is far smaller than the data.
  EXPECT_LT(fs::file_size(dir / "a24.zst"), (std::uintmax_t{4} << 20));
}

TEST(StreamDecoder, DamageAndTruncation) {
  TempDir dir;
  write_file(dir / "a", test::pseudo_random(50000, 9));
  ASSERT_EQ(run("gzip -c a > a.gz && xz -c a > a.xz && zstd -q -c a > a.zst && bzip2 -c a > a.bz2", dir.path()), 0);
  // gzip: a wrong CRC in the trailer.
  ASSERT_EQ(run("cp a.gz badcrc.gz && size=$(stat -c %s a.gz) && "
                "printf '\\x00\\x00\\x00\\x00' | dd of=badcrc.gz bs=1 seek=$((size-8)) conv=notrunc status=none",
                dir.path()),
            0);
  EXPECT_EQ(decode(ArchiveFormat::Gz, dir / "badcrc.gz"),
            "error: corrupt gzip stream does not have a matching checksum");
  {
    // Every byte decoded before the bad trailer is still handed out.
    auto file = io::File::open_read(dir / "badcrc.gz");
    auto dec = tar::open_stream_decoder(ArchiveFormat::Gz, std::make_unique<io::File>(std::move(*file)));
    std::vector<std::uint8_t> out;
    (void)io::read_to_end(**dec, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), test::read_file(dir / "a"));
  }
  // Every format: cut in the middle fails instead of ending quietly.
  for (std::string ext : {"gz", "xz", "zst", "bz2"}) {
    ASSERT_EQ(run("head -c 20000 a." + ext + " > cut." + ext, dir.path()), 0);
    auto f = *format_from_name(ext);
    auto got = decode(f, dir / ("cut." + ext));
    EXPECT_TRUE(got.starts_with("error: ")) << ext;
    if (ext == "zst") {
      EXPECT_EQ(got, "error: incomplete frame");
    }
  }
}

TEST(StreamDecoder, ArchivesAreNotStreams) {
  for (auto f : {ArchiveFormat::Zip, ArchiveFormat::SevenZ, ArchiveFormat::Rar}) {
    auto d = tar::open_stream_decoder(f, std::make_unique<io::MemReader>(std::vector<std::uint8_t>{}));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), CoreError::unsupported());
  }
  auto tar = tar::open_stream_decoder(ArchiveFormat::Tar, std::make_unique<io::MemReader>(std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(tar);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(io::read_to_end(**tar, out));
  EXPECT_EQ(out.size(), 2u);
}

TEST(StreamDecoder, CancellationThroughCountingInput) {
  TempDir dir;
  write_file(dir / "a", test::pseudo_random(200000, 5));
  ASSERT_EQ(run("xz -c a > a.xz", dir.path()), 0);
  auto job = Job::create();
  auto file = io::File::open_read(dir / "a.xz");
  auto dec = tar::open_stream_decoder(ArchiveFormat::Xz, std::make_unique<Counting>(
                                                              std::make_unique<io::File>(std::move(*file)), job));
  ASSERT_TRUE(dec);
  std::vector<std::uint8_t> buf(1000);
  ASSERT_TRUE((*dec)->read(buf));
  job->cancel();
  std::vector<std::uint8_t> rest;
  auto r = io::read_to_end(**dec, rest);
  ASSERT_FALSE(r);
  EXPECT_EQ(CoreError::from_io(r.error()), CoreError::cancelled());
}

// What follows the last member or frame: zero padding after gzip is the end,
// as gzip reads it; Zstandard skippable frames are passed over, as zstd does;
// other bytes after gzip or bzip2 are an error once the data is out.
TEST(StreamDecoder, BytesAroundTheStreams) {
  TempDir dir;
  const std::string a = test::pseudo_random(70000, 6);
  write_file(dir / "a", a);
  ASSERT_EQ(run("gzip -c a > a.gz && bzip2 -c a > a.bz2 && zstd -q -c a > a.zst && head -c 30000 a | zstd -q -c > a1.zst"
                " && tail -c +30001 a | zstd -q -c > a2.zst"
                " && printf '\\120\\052\\115\\030\\004\\000\\000\\000skip' > skippable",
                dir.path()),
            0);
  struct Case {
    const char* file;
    const char* command;
    ArchiveFormat format;
    std::string error;  // after all of `a`
  };
  const std::string after_gzip = "unexpected data after the end of the gzip stream";
  const std::string after_bzip2 = "unexpected data after the end of the bzip2 stream";
  const Case cases[] = {
      {"padded.gz", "cat a.gz; head -c 1024 /dev/zero", ArchiveFormat::Gz, ""},
      {"one-zero.gz", "cat a.gz; head -c 1 /dev/zero", ArchiveFormat::Gz, ""},
      {"long-pad.gz", "cat a.gz; head -c 100000 /dev/zero", ArchiveFormat::Gz, ""},
      {"garbage.gz", "cat a.gz; printf garbage", ArchiveFormat::Gz, after_gzip},
      {"pad-garbage.gz", "cat a.gz; head -c 9000 /dev/zero; printf x", ArchiveFormat::Gz, after_gzip},
      {"garbage.bz2", "cat a.bz2; printf garbage", ArchiveFormat::Bz2, after_bzip2},
      {"padded.bz2", "cat a.bz2; head -c 512 /dev/zero", ArchiveFormat::Bz2, after_bzip2},
      {"skip-first.zst", "cat skippable a.zst", ArchiveFormat::Zst, ""},
      {"skip-between.zst", "cat a1.zst skippable a2.zst skippable", ArchiveFormat::Zst, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(run(std::string("(") + c.command + ") > " + c.file, dir.path()), 0);
    auto file = io::File::open_read(dir / c.file);
    ASSERT_TRUE(file);
    auto dec = tar::open_stream_decoder(c.format, std::make_unique<io::File>(std::move(*file)));
    ASSERT_TRUE(dec);
    std::vector<std::uint8_t> out;
    auto r = io::read_to_end(**dec, out);
    EXPECT_TRUE(std::string(out.begin(), out.end()) == a);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().kind, io::ErrorKind::InvalidData);
    }
  }
}

}  // namespace
}  // namespace pz
