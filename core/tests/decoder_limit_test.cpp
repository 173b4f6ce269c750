// Every decoder whose memory the archive decides (xz and LZMA dictionaries,
// Zstandard windows) stays within the engine's memory limit and says so
// clearly when the data asks for more.
#include <gtest/gtest.h>
#include <zlib.h>

#include "codec/memory_limit.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string limit_text() {
  return "the limit of " + std::to_string(codec::decoder_memory_limit() >> 20) + " MiB";
}

// The one pair of a single-stream test, or the text of its error.
std::string tested(const fs::path& p) {
  auto report = read::test(p, std::nullopt, Job::create());
  if (!report) return "error: " + report.error().display();
  if (report->bad.empty()) return "ok " + std::to_string(report->ok);
  return report->bad.front().second;
}

void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(DecoderLimit, LimitIsTheCeilingOrHalfOfThisMachine) {
  const std::uint64_t machine = codec::physical_memory();
  const std::uint64_t limit = codec::decoder_memory_limit();
  EXPECT_LE(limit, codec::kDecoderMemoryCeiling);
  if (machine != 0) EXPECT_LE(limit, machine / 2);
  EXPECT_EQ(codec::memory_limit_error("xz", (std::uint64_t{3} << 30) + 1, std::uint64_t{2} << 30).text,
            "xz: decoding needs 3073 MiB of memory, more than the limit of 2048 MiB");
  EXPECT_EQ(codec::memory_limit_error("zstd", std::nullopt, std::uint64_t{1} << 30).text,
            "zstd: decoding needs more memory than the limit of 1024 MiB");
}

TEST(DecoderLimit, XzDictionaryBeyondTheLimitIsRefused) {
  TempDir dir;
  test::write_file(dir / "notes.txt", "hello world\n");
  ASSERT_EQ(test::run("xz -k -1 notes.txt", dir.path()), 0);
  std::string xz = test::read_file(dir / "notes.txt.xz");
  // The block header after the 12-byte stream header: size byte 2 (12 bytes),
  // no sizes, one LZMA2 filter whose one property byte is the dictionary.
  ASSERT_EQ(xz.substr(12, 4), std::string("\x02\x00\x21\x01", 4));
  xz[16] = 40;  // 4 GiB - 1
  put_le32(xz, 20, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(xz.data() + 12), 8)));
  test::write_file(dir / "huge.txt.xz", xz);
  const std::string message = tested(dir / "huge.txt.xz");
  EXPECT_TRUE(message.starts_with("xz: decoding needs ")) << message;
  EXPECT_TRUE(message.ends_with(" of memory, more than " + limit_text())) << message;
  EXPECT_EQ(tested(dir / "notes.txt.xz"), "ok 1");
}

TEST(DecoderLimit, ZstdWindowsUpToTheLimitDecodeAndLargerOnesAreRefused) {
  PZ_REQUIRE_TOOL("zstd");
  TempDir dir;
  // Made from a pipe, so the frame keeps the window that --long asks for.
  ASSERT_EQ(test::run("printf 'hello\\n' | zstd -q --long=28 -c > long28.zst", dir.path()), 0);
  EXPECT_EQ(tested(dir / "long28.zst"), "ok 1");
  std::string frame = test::read_file(dir / "long28.zst");
  // The window descriptor: exponent 22 gives a window of 2^32 bytes.
  ASSERT_EQ(static_cast<std::uint8_t>(frame[5]), 18u << 3);
  frame[5] = static_cast<char>(22u << 3);
  test::write_file(dir / "window32.zst", frame);
  EXPECT_EQ(tested(dir / "window32.zst"), "zstd: decoding needs more memory than " + limit_text());
}

TEST(DecoderLimit, ZipLzmaDictionaryBeyondTheLimitIsRefused) {
  TempDir dir;
  // A ZIP LZMA entry (made by Python's zipfile) that declares 4 GiB - 2 bytes
  // and a dictionary of 4 GiB - 1 in its LZMA properties.
  test::write_file(dir / "make.py", R"(
import struct, sys, zipfile
with zipfile.ZipFile('lzma.zip', 'w', zipfile.ZIP_LZMA) as z:
    z.writestr('a.txt', 'hello')
b = bytearray(open('lzma.zip', 'rb').read())
cd = b.rfind(b'PK\x01\x02')
b[cd + 24:cd + 28] = struct.pack('<I', 0xFFFFFFFE)
data = 30 + len('a.txt')
b[data + 5:data + 9] = struct.pack('<I', 0xFFFFFFFF)
open('lzma.zip', 'wb').write(b)
)");
  ASSERT_EQ(test::run("/usr/bin/python3 make.py", dir.path()), 0);
  auto report = read::test(dir / "lzma.zip", std::nullopt, Job::create());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "a.txt");
  EXPECT_TRUE(report->bad[0].second.starts_with("LZMA: decoding needs ")) << report->bad[0].second;
  EXPECT_TRUE(report->bad[0].second.ends_with(limit_text())) << report->bad[0].second;
}

}  // namespace
}  // namespace pz
