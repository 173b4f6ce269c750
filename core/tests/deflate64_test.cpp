// The engine's own Deflate64 decoder: checked in its plain Deflate mode
// against zlib, and in Deflate64 mode on 7-Zip's output.
#include <gtest/gtest.h>
#include <zlib.h>

#include "codec/deflate64.hpp"
#include "zip_read_support.hpp"

namespace pz {
namespace {

std::string raw_deflate(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

io::Result<std::string> decode(const std::string& packed, codec::DeflateVariant v, std::size_t piece) {
  auto d = codec::deflate64_decoder(std::make_unique<io::MemReader>(std::vector<std::uint8_t>(packed.begin(), packed.end())), v);
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto n = d->read(buf);
    if (!n) return io::fail(n.error());
    if (*n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(Deflate64, PlainDeflateModeMatchesZlib) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "word" + std::to_string(i % 977) + (i % 13 ? " " : "\n");
  const std::vector<std::string> inputs = {"", "a", text, test::pseudo_random(200000, 5),
                                           std::string(300000, 'q') + test::pseudo_random(1000, 6)};
  for (const auto& input : inputs) {
    for (int level : {0, 1, 6, 9}) {
      const std::string packed = raw_deflate(input, level);
      for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
        if (piece == 1 && input.size() > 50000) continue;
        auto out = decode(packed, codec::DeflateVariant::Deflate, piece);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(*out == input) << "size " << input.size() << " level " << level << " piece " << piece;
      }
    }
  }
}

TEST(Deflate64, DamagedAndTruncatedStreamsFail) {
  const std::string packed = raw_deflate(test::pseudo_random(5000, 7) + std::string(5000, 'x'), 6);
  auto truncated = decode(packed.substr(0, packed.size() / 2), codec::DeflateVariant::Deflate64, 65536);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, io::ErrorKind::UnexpectedEof);
  auto bad_type = decode(std::string(1, '\x07'), codec::DeflateVariant::Deflate64, 65536);  // final block of type 3
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().kind, io::ErrorKind::InvalidData);
  // A fixed-code block whose first symbol is a match 1 byte back.
  auto too_far = decode(std::string("\x03\x02\x00", 3), codec::DeflateVariant::Deflate, 65536);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().text, "corrupt deflate stream: distance too far back");
}

TEST(Deflate64, ReadsSevenZipDeflate64WithLongMatchesAndFarDistances) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  // A 40 KiB random block repeated: matches reach 40 KiB back (distance codes
  // 30 and 31) and run far past 258 bytes (length code 285 with 16 bits).
  const std::string block = test::pseudo_random(40000, 8);
  std::string data;
  for (int i = 0; i < 12; ++i) data += block;
  test::write_file(dir / "r.bin", data);
  ASSERT_EQ(test::run("7zz a -tzip -mm=Deflate64 -mx=9 z.zip r.bin >/dev/null", dir.path()), 0);
  ASSERT_LT(std::filesystem::file_size(dir / "z.zip"), 100000u);
  auto out = test::zip_read(dir / "z.zip", "r.bin");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(*out == data);
}

}  // namespace
}  // namespace pz
