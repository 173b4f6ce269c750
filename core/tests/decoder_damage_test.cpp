// A decoder that meets damage hands out what it decoded before it, then the
// error: the same bytes and the same error whatever the size of the reads,
// so that reading ahead in large pieces sees what reading in small ones does.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include "codec/inflate.hpp"
#include "codec/lzma_raw.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::size_t n) {
  std::string t;
  for (int i = 0; t.size() < n; ++i) t += "line " + std::to_string(i * 7919 % 10007) + " of the text\n";
  return Bytes(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
}

// A whole LZMA2 stream of `in`, its end marker replaced by a control byte
// that no stream holds.
Bytes lzma2_then_bad_chunk(const Bytes& in) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 1);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(in.size() + in.size() / 2 + 1024);
  std::size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &pos, out.size()), LZMA_OK);
  out.resize(pos);
  out.back() = 0x05;
  out.insert(out.end(), 64, 0);
  return out;
}

// Deflate blocks of `in` up to a byte boundary, then a block of the type
// that does not exist.
Bytes deflate_then_bad_block(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  out.resize(z.total_out);
  deflateEnd(&z);
  out.push_back(0x07);  // the last block, of type 3
  out.insert(out.end(), 64, 0);
  return out;
}

// What a reader gives in reads of `piece` bytes: the bytes, then the error.
std::string read_in_pieces(io::Reader& r, std::size_t piece) {
  std::string out;
  Bytes buf(piece);
  for (;;) {
    auto n = r.read(buf);
    if (!n) return out + "|error: " + n.error().message();
    if (*n == 0) return out + "|end";
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(DecoderDamage, TheSameBytesComeBeforeTheErrorWhateverTheReadSize) {
  const Bytes plain = text(3 << 20);
  const std::uint8_t lzma2_props[] = {18};  // a 2 MiB dictionary, enough for the preset's 1 MiB
  struct Case {
    const char* label;
    Bytes packed;
    std::function<io::ReaderBox(Bytes)> decoder;
  } cases[] = {
      {"LZMA2", lzma2_then_bad_chunk(plain),
       [&](Bytes b) {
         return std::move(*codec::lzma2_decoder(std::make_unique<io::MemReader>(std::move(b)), lzma2_props,
                                                plain.size() + 1, std::uint64_t{1} << 30));
       }},
      {"Deflate", deflate_then_bad_block(plain),
       [](Bytes b) { return codec::raw_inflate_decoder(std::make_unique<io::MemReader>(std::move(b))); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string large = read_in_pieces(*c.decoder(c.packed), 4 << 20);
    const std::string small = read_in_pieces(*c.decoder(c.packed), 1000);
    // All that was there, then the error.
    const auto bar = large.rfind("|error: ");
    ASSERT_NE(bar, std::string::npos) << large.substr(large.size() - std::min<std::size_t>(large.size(), 80));
    EXPECT_EQ(bar, plain.size());
    EXPECT_TRUE(large.compare(0, bar, std::string(plain.begin(), plain.end())) == 0);
    EXPECT_EQ(large.size(), small.size());
    EXPECT_TRUE(large == small);
  }
}

}  // namespace
}  // namespace pz
