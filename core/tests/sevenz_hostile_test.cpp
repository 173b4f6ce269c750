// Crafted 7z headers that lie: huge counts and sizes, offsets past the end,
// coders bound in cycles. Each is refused with an error, at once and without
// allocating what it asks for.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include "read.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/byte_cursor.hpp"
#include "sevenz/entries.hpp"
#include "sevenz/header.hpp"
#include "sevenz/ids.hpp"
#include "sevenz/read_errors.hpp"
#include "sevenz_craft.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

using namespace test::sevenz_craft;
namespace prop = sevenz::prop;

// Opens the archive and walks every entry with its data read to the end.
sevenz::Result<void> open_and_walk(const Bytes& bytes) {
  io::MemReader input(bytes);
  auto a = sevenz::Archive::open(input, bytes.size(), std::string("pw"));
  if (!a) return std::unexpected(a.error());
  return sevenz::for_each_entry(*a, [](std::size_t, const sevenz::FileEntry&, sevenz::EntryData& data) {
    std::vector<std::uint8_t> sink;
    if (auto r = io::read_to_end(data, sink); !r)
      return sevenz::Result<sevenz::AfterEntry>(std::unexpected(sevenz::io_error(r.error(), {})));
    return sevenz::Result<sevenz::AfterEntry>(sevenz::AfterEntry::ReadRest);
  });
}

const Bytes kCopy{0x01, 0x00};  // coder flags (id size 1), method Copy

// Main streams of one Copy folder over one packed stream of `size` bytes.
Bytes copy_streams(std::uint64_t pack_pos, std::uint64_t pack_size, std::uint64_t unpack_size) {
  return cat({{prop::kMainStreamsInfo, prop::kPackInfo}, num(pack_pos), num(1), {prop::kSize}, num(pack_size), kEnd,
              {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1), kCopy, {prop::kCodersUnpackSize},
              num(unpack_size), kEnd, kEnd});
}

Bytes one_file(const Bytes& streams) {
  return cat({{prop::kHeader}, streams, {prop::kFilesInfo}, num(1), {prop::kName}, num(5), {0, 'a', 0, 0, 0}, kEnd,
              kEnd});
}

// A folder of `coders` (each flags, id, and for complex coders the counts),
// then its bindings and packed inputs as given.
Bytes folder_streams(const Bytes& folder, std::size_t coders) {
  Bytes sizes;
  for (std::size_t i = 0; i < coders; ++i) sizes = cat({sizes, num(4)});
  return cat({{prop::kMainStreamsInfo, prop::kPackInfo}, num(0), num(1), {prop::kSize}, num(4), kEnd,
              {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, folder, {prop::kCodersUnpackSize}, sizes, kEnd, kEnd});
}

TEST(SevenZHostile, NumbersAreReadAsTheFormatWritesThem) {
  std::vector<std::uint64_t> values{0, 1, ~0ull};
  for (int bits = 7; bits < 64; bits += 7) {
    values.push_back((std::uint64_t{1} << bits) - 1);
    values.push_back(std::uint64_t{1} << bits);
  }
  for (std::uint64_t v : values) {
    const Bytes b = num(v);
    sevenz::ByteCursor c(b);
    auto read = c.number();
    ASSERT_TRUE(read) << v;
    EXPECT_EQ(*read, v);
    EXPECT_TRUE(c.at_end()) << v;
    // Cut short, the same bytes are a damaged header.
    sevenz::ByteCursor cut(std::span<const std::uint8_t>(b).first(b.size() - 1));
    if (b.size() > 1) EXPECT_FALSE(cut.number()) << v;
  }
  EXPECT_EQ(num(0x80), (Bytes{0x80, 0x80}));  // the encoding itself, as the format describes it
  EXPECT_EQ(num(0x1234), (Bytes{0x92, 0x34}));
}

TEST(SevenZHostile, LyingHeadersAreRefused) {
  const Bytes data(4, 'x');
  Bytes open_streams = copy_streams(0, 4, 4);
  open_streams.pop_back();  // room for a substreams section
  struct Case {
    const char* label;
    Bytes archive;
    std::string error;  // the start of the description
  } cases[] = {
      {"valid", archive(data, one_file(copy_streams(0, 4, 4))), ""},
      {"huge number of files", archive({}, cat({{prop::kHeader, prop::kFilesInfo}, num(1ull << 60), kEnd, kEnd})),
       "number of files out of range"},
      {"huge number of folders",
       archive({}, cat({{prop::kHeader, prop::kMainStreamsInfo, prop::kUnpackInfo, prop::kFolder}, num(1ull << 40)})),
       "number of blocks out of range"},
      {"huge number of packed streams",
       archive({}, cat({{prop::kHeader, prop::kMainStreamsInfo, prop::kPackInfo}, num(0), num(1ull << 50)})),
       "number of packed streams out of range"},
      {"packed size past the end", archive(data, one_file(copy_streams(0, 1ull << 62, 4))),
       "packed data lies past the end"},
      {"packed position past the end", archive(data, one_file(copy_streams(1ull << 63, 4, 4))),
       "packed data lies past the end"},
      {"header offset past the end", archive(data, one_file(copy_streams(0, 4, 4)), 1ull << 62),
       "the header lies past the end"},
      {"header size past the end", archive(data, one_file(copy_streams(0, 4, 4)), {}, ~0ull),
       "the header lies past the end"},
      {"huge unpack size", archive(data, one_file(copy_streams(0, 4, 1ull << 60))), "decoded data ends before its declared size"},
      {"huge properties size",
       archive({}, cat({{prop::kHeader, prop::kMainStreamsInfo, prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1),
                        {0x21, 0x21}, num(1ull << 40)})),
       "coder properties size out of range"},
      {"too many coders", archive({}, one_file(folder_streams(cat({num(1000)}), 1))),
       "number of coders out of range"},
      {"too many coder streams", archive({}, one_file(folder_streams(cat({num(1), {0x11, 0x00}, num(500), num(1)}), 1))),
       "number of coder streams out of range"},
      {"coder with two outputs", archive({}, one_file(folder_streams(cat({num(1), {0x11, 0x00}, num(1), num(2)}), 1))),
       "coder stream counts not supported"},
      {"binding out of range",
       archive(data, one_file(folder_streams(cat({num(2), kCopy, kCopy, num(0), num(7)}), 2))),
       "bound output out of range"},
      // Coder 1 feeds itself; coder 0 reads the packed stream.
      {"coder bound to itself",
       archive(data, one_file(folder_streams(cat({num(2), kCopy, kCopy, num(1), num(1)}), 2))),
       "coders bound in a cycle"},
      // Coders 1 and 2 feed each other.
      {"two coders in a cycle",
       archive(data, one_file(folder_streams(cat({num(3), kCopy, kCopy, kCopy, num(1), num(2), num(2), num(1)}), 3))),
       "coders bound in a cycle"},
      {"one output bound twice",
       archive(data, one_file(folder_streams(cat({num(3), kCopy, kCopy, kCopy, num(1), num(2), num(2), num(2)}), 3))),
       "stream bound twice"},
      {"packed stream into a bound input",
       archive(data, one_file(folder_streams(
                         cat({num(2), {0x11, 0x00}, num(2), num(1), kCopy, num(0), num(1), num(0), num(1)}), 2))),
       "coder input fed twice"},
      {"huge number of substreams",
       archive(data, cat({{prop::kHeader}, open_streams,
                          {prop::kSubStreamsInfo, prop::kNumUnpackStream}, num(1ull << 50), kEnd, kEnd, kEnd})),
       "number of substreams out of range"},
      {"substreams larger than their folder",
       archive(data, cat({{prop::kHeader}, open_streams,
                          {prop::kSubStreamsInfo, prop::kNumUnpackStream}, num(2), {prop::kSize}, num(9), kEnd, kEnd,
                          kEnd})),
       "files larger than their block"},
      // Sizes of two substreams info parts, with the checksums of the last only.
      {"substreams info twice",
       archive(data, cat({{prop::kHeader}, open_streams, {prop::kSubStreamsInfo, prop::kNumUnpackStream}, num(2),
                          {prop::kSize}, num(1), kEnd, {prop::kSubStreamsInfo, prop::kNumUnpackStream}, num(2),
                          {prop::kSize}, num(1), kEnd, kEnd, {prop::kFilesInfo}, num(4), kEnd, kEnd})),
       "streams info parts repeated or out of order"},
      {"unpack info after substreams info",
       archive(data, cat({{prop::kHeader}, open_streams, {prop::kSubStreamsInfo, prop::kNumUnpackStream}, num(2),
                          {prop::kSize}, num(1), kEnd, {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1), kCopy,
                          {prop::kCodersUnpackSize}, num(4), kEnd, kEnd, {prop::kFilesInfo}, num(2), kEnd, kEnd})),
       "streams info parts repeated or out of order"},
      {"fewer names than files",
       archive(data, cat({{prop::kHeader}, copy_streams(0, 4, 4), {prop::kFilesInfo}, num(2), {prop::kEmptyStream},
                          num(1), {0x40}, {prop::kName}, num(5), {0, 'a', 0, 0, 0}, kEnd, kEnd})),
       "names do not match the files"},
      {"property longer than the header",
       archive(data, cat({{prop::kHeader}, copy_streams(0, 4, 4), {prop::kFilesInfo}, num(1), {prop::kName},
                          num(1ull << 40), kEnd})),
       "header ends too early"},
      {"more files with data than substreams",
       archive(data, cat({{prop::kHeader}, copy_streams(0, 4, 4), {prop::kFilesInfo}, num(2), kEnd, kEnd})),
       "more files with data than substreams"},
      {"header cut inside a number", archive({}, Bytes{prop::kHeader, prop::kFilesInfo, 0xFF, 1, 2}),
       "header ends too early"},
      {"unknown section", archive({}, Bytes{prop::kHeader, 0x42}), "the header does not end where it should"},
      {"encoded header larger than allowed",
       archive(data, cat({{prop::kEncodedHeader, prop::kPackInfo}, num(0), num(1), {prop::kSize}, num(4), kEnd,
                          {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1), kCopy, {prop::kCodersUnpackSize},
                          num(1ull << 40), kEnd, kEnd})),
       "the header is too large"},
      {"encoded header inside an encoded header",
       archive(Bytes{prop::kEncodedHeader, 0, 0, 0},
               cat({{prop::kEncodedHeader, prop::kPackInfo}, num(0), num(1), {prop::kSize}, num(4), kEnd,
                    {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1), kCopy, {prop::kCodersUnpackSize}, num(4),
                    kEnd, kEnd})),
       "not a header"},
      // LZMA2 asking for a 4 GiB dictionary over a 1 TiB output.
      {"dictionary over the memory limit",
       archive(data, one_file(cat({{prop::kMainStreamsInfo, prop::kPackInfo}, num(0), num(1), {prop::kSize}, num(4),
                                   kEnd, {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1), {0x21, 0x21, 1, 40},
                                   {prop::kCodersUnpackSize}, num(1ull << 40), kEnd, kEnd}))),
       "LZMA: decoding needs"},
      // LZMA2 (1 MiB dictionary) promising 1 TiB from four bytes: large
      // enough for several threads, refused as soon as the data is read.
      {"LZMA2 of a huge declared size",
       archive(data, one_file(cat({{prop::kMainStreamsInfo, prop::kPackInfo}, num(0), num(1), {prop::kSize}, num(4),
                                   kEnd, {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1), {0x21, 0x21, 1, 16},
                                   {prop::kCodersUnpackSize}, num(1ull << 40), kEnd, kEnd}))),
       "LZMA: compressed data is damaged"},
      // LZMA with a 1.5 GiB dictionary over 64 MiB that the data cannot give.
      {"large dictionary, tiny data",
       archive(data, one_file(cat({{prop::kMainStreamsInfo, prop::kPackInfo}, num(0), num(1), {prop::kSize}, num(4),
                                   kEnd, {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, num(1),
                                   {0x23, 0x03, 0x01, 0x01, 5, 0x5D, 0, 0, 0, 0x60}, {prop::kCodersUnpackSize},
                                   num(1ull << 26), kEnd, kEnd}))),
       "LZMA: compressed data is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = open_and_walk(c.archive);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().description;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().description.starts_with(c.error)) << r.error().description;
    // Through the engine, as a file: an error, never a crash.
    test::TempDir dir;
    test::write_bytes(dir / "x.7z", c.archive);
    EXPECT_FALSE(read::read_entry(dir / "x.7z", "a", {}, 1 << 20));
  }
}

// Every single-byte change of small valid headers, plain and encoded, gives
// an archive or an error: never a crash, a hang or a runaway allocation.
TEST(SevenZHostile, EveryByteOfRealHeadersDamaged) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  test::write_file(dir / "src" / "a.txt", "some text to pack\n");
  test::write_file(dir / "src" / "b.txt", "");
  std::filesystem::create_directories(dir / "src" / "d");
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mhc=off plain.7z src", dir.path()), 0);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -mf=BCJ2 bcj2.7z src", dir.path()), 0);
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -psecret -mhe=on aes.7z src", dir.path()), 0);
  for (const char* name : {"plain.7z", "bcj2.7z", "aes.7z"}) {
    const std::string text = test::read_file(dir / name);
    const Bytes original(text.begin(), text.end());
    // Each try at the encrypted header derives a key: only one change a byte there.
    const bool slow = std::string(name) == "aes.7z";
    for (std::size_t at = 32; at < original.size(); ++at) {
      for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
        if (slow && x != 0x01) continue;
        Bytes b = original;
        b[at] ^= x;
        // Keep the header checksums right, so the parser sees the damage.
        const std::uint64_t off = b[12] | (b[13] << 8) | (b[14] << 16) | (std::uint64_t{b[15]} << 24);
        const std::uint64_t size = b[20] | (b[21] << 8);
        if (32 + off + size <= b.size()) {
          put_le(b, 28, libdeflate_crc32(0, b.data() + 32 + off, size), 4);
          put_le(b, 8, libdeflate_crc32(0, b.data() + 12, 20), 4);
        }
        (void)open_and_walk(b);
      }
    }
  }
}

}  // namespace
}  // namespace pz
