#include "codec/deflate_pieces.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace pz::codec {
namespace {

// Bits of a stream, lowest bit first, through a 64-bit buffer. Past the end
// the stream reads as zero bits; the walk fails once it has gone well past it.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data)
      : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()) {}

  // At least 56 bits in the buffer.
  void refill() {
    if (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, 8);
      buf_ |= word << avail_;
      p_ += (63 - avail_) >> 3;
      avail_ |= 56;
      return;
    }
    while (avail_ <= 56) {
      std::uint64_t byte = 0;
      if (p_ < end_) {
        byte = *p_++;
      } else {
        ++past_end_;
      }
      buf_ |= byte << avail_;
      avail_ += 8;
    }
  }
  std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1)); }
  void drop(unsigned n) {
    buf_ >>= n;
    avail_ -= n;
  }
  std::uint32_t take(unsigned n) {
    refill();
    const std::uint32_t v = peek(n);
    drop(n);
    return v;
  }
  std::uint64_t pos() const { return static_cast<std::uint64_t>(p_ - begin_ + past_end_) * 8 - avail_; }
  void seek(std::uint64_t bit) {
    const auto size = static_cast<std::uint64_t>(end_ - begin_);
    const std::uint64_t byte = std::min(bit / 8, size);
    p_ = begin_ + byte;
    past_end_ = bit / 8 - byte;
    buf_ = 0;
    avail_ = 0;
    refill();
    drop(static_cast<unsigned>(bit % 8));
  }
  // Far enough past the end that the stream cannot be valid.
  bool overrun() const { return past_end_ > 8; }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t buf_ = 0;
  unsigned avail_ = 0;
  std::uint64_t past_end_ = 0;
};

// A canonical Huffman code as lookup tables: the next kPrimaryBits bits of
// input index the first table; codes longer than that continue in a second
// table for their first bits. An entry holds the symbol (or where the second
// table starts) above bit 8, bit 4 marks a second table, and the low bits the
// code length still to take (or the second table's index width). An entry of
// 0 is no code.
struct Decoder {
  static constexpr unsigned kPrimaryBits = 10;
  static constexpr std::uint32_t kSecond = 16;
  std::vector<std::uint32_t> table;

  // False for an over-subscribed set of lengths. Incomplete sets are kept:
  // their unused codes decode to "no code".
  bool build(std::span<const std::uint8_t> lengths) {
    std::array<unsigned, 16> count{};
    for (auto l : lengths) ++count[l];
    count[0] = 0;
    int left = 1;
    for (unsigned l = 1; l < 16; ++l) {
      left = (left << 1) - static_cast<int>(count[l]);
      if (left < 0) return false;
    }
    std::array<unsigned, 16> next{};
    unsigned code = 0;
    for (unsigned l = 1; l < 16; ++l) {
      code = (code + count[l - 1]) << 1;
      next[l] = code;
    }
    // Codes in stream order: the code's bits reversed.
    std::vector<std::uint32_t> reversed(lengths.size());
    std::array<unsigned, 1u << kPrimaryBits> longest{};
    for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
      const unsigned len = lengths[sym];
      if (len == 0) continue;
      const unsigned c = next[len]++;
      std::uint32_t r = 0;
      for (unsigned i = 0; i < len; ++i) r |= ((c >> i) & 1u) << (len - 1 - i);
      reversed[sym] = r;
      if (len > kPrimaryBits) {
        auto& l = longest[r & ((1u << kPrimaryBits) - 1)];
        l = std::max(l, len - kPrimaryBits);
      }
    }
    table.assign(std::size_t{1} << kPrimaryBits, 0);
    for (std::size_t prefix = 0; prefix < longest.size(); ++prefix) {
      if (!longest[prefix]) continue;
      table[prefix] = static_cast<std::uint32_t>(table.size() << 8) | kSecond | longest[prefix];
      table.resize(table.size() + (std::size_t{1} << longest[prefix]), 0);
    }
    for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
      const unsigned len = lengths[sym];
      if (len == 0) continue;
      const std::uint32_t r = reversed[sym];
      if (len <= kPrimaryBits) {
        const auto entry = static_cast<std::uint32_t>(sym << 8) | len;
        for (std::size_t i = r; i < (std::size_t{1} << kPrimaryBits); i += std::size_t{1} << len) table[i] = entry;
        continue;
      }
      const std::uint32_t pointer = table[r & ((1u << kPrimaryBits) - 1)];
      const std::size_t base = pointer >> 8, width = std::size_t{1} << (pointer & 15u);
      const unsigned rest = len - kPrimaryBits;
      const auto entry = static_cast<std::uint32_t>(sym << 8) | rest;
      for (std::size_t i = r >> kPrimaryBits; i < width; i += std::size_t{1} << rest) table[base + i] = entry;
    }
    return true;
  }

  // The next symbol, or -1 where the input holds no code. The buffer must
  // hold at least 15 bits.
  int decode(BitReader& in) const {
    std::uint32_t e = table[in.peek(kPrimaryBits)];
    if (e & kSecond) {
      in.drop(kPrimaryBits);
      e = table[(e >> 8) + in.peek(e & 15u)];
    }
    const unsigned len = e & 15u;
    if (len == 0) return -1;
    in.drop(len);
    return static_cast<int>(e >> 8);
  }
};

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                           11, 4, 12, 3, 13, 2, 14, 1, 15};

// Passes over one block's codes up to its end-of-block code. One refill
// (56 bits) covers three literal codes, or a whole length and distance: at
// most 15 + 5 + 15 + 13 bits. A length code read after literals has used
// part of it, so its extra bits and distance take a refill of their own.
bool skip_codes(BitReader& reader, const Decoder& lit, const Decoder& dist) {
  // A local copy keeps the bit buffer in registers.
  BitReader in = reader;
  const auto done = [&](bool ok) {
    reader = in;
    return ok;
  };
  for (;;) {
    in.refill();
    if (in.overrun()) return done(false);
    int sym = lit.decode(in);
    if (sym >= 0 && sym < 256) {
      // 56 bits hold three literal codes.
      sym = lit.decode(in);
      if (sym >= 0 && sym < 256) sym = lit.decode(in);
      if (sym >= 0 && sym < 256) continue;
    }
    if (sym < 0) return done(false);
    if (sym == 256) return done(true);
    const int length_code = sym - 257;
    if (length_code >= static_cast<int>(kLengthExtra.size())) return done(false);
    in.refill();
    in.drop(kLengthExtra[static_cast<std::size_t>(length_code)]);
    const int d = dist.decode(in);
    if (d < 0 || d >= static_cast<int>(kDistanceExtra.size())) return done(false);
    in.drop(kDistanceExtra[static_cast<std::size_t>(d)]);
  }
}

const std::pair<Decoder, Decoder>& fixed_decoders() {
  static const std::pair<Decoder, Decoder> fixed = [] {
    std::array<std::uint8_t, 288> lit{};
    for (std::size_t i = 0; i < lit.size(); ++i) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::array<std::uint8_t, 32> dist{};
    dist.fill(5);
    std::pair<Decoder, Decoder> d;
    d.first.build(lit);
    d.second.build(dist);
    return d;
  }();
  return fixed;
}

bool read_dynamic_header(BitReader& in, Decoder& lit, Decoder& dist) {
  const unsigned nlit = in.take(5) + 257, ndist = in.take(5) + 1, nclen = in.take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  std::array<std::uint8_t, 19> clen{};
  for (unsigned i = 0; i < nclen; ++i) clen[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  Decoder cl;
  if (!cl.build(clen)) return false;
  std::array<std::uint8_t, 286 + 30> lengths{};
  unsigned n = 0;
  while (n < nlit + ndist) {
    in.refill();
    const int sym = cl.decode(in);
    if (sym < 0 || in.overrun()) return false;
    if (sym < 16) {
      lengths[n++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (sym == 16) {
      if (n == 0) return false;
      value = lengths[n - 1];
      repeat = 3 + in.take(2);
    } else if (sym == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (n + repeat > nlit + ndist) return false;
    for (unsigned k = 0; k < repeat; ++k) lengths[n++] = value;
  }
  if (lengths[256] == 0) return false;
  return lit.build(std::span(lengths).first(nlit)) && dist.build(std::span(lengths).subspan(nlit, ndist));
}

}  // namespace

std::optional<DeflateBounds> walk_deflate_blocks(std::span<const std::uint8_t> stream) {
  BitReader in(stream);
  Decoder lit, dist;
  for (;;) {
    const std::uint64_t header = in.pos();
    const bool final_block = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      in.seek((in.pos() + 7) & ~std::uint64_t{7});
      const std::uint32_t len = in.take(16), nlen = in.take(16);
      if ((len ^ 0xFFFFu) != nlen) return std::nullopt;
      in.seek(in.pos() + std::uint64_t{len} * 8);
    } else if (type == 1) {
      if (!skip_codes(in, fixed_decoders().first, fixed_decoders().second)) return std::nullopt;
    } else if (type == 2) {
      if (!read_dynamic_header(in, lit, dist) || !skip_codes(in, lit, dist)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (in.pos() > stream.size() * std::uint64_t{8}) return std::nullopt;
    if (final_block) return DeflateBounds{header, in.pos()};
  }
}

DeflatePieceCompressor::DeflatePieceCompressor(int level)
    : level_(level), compressor_(libdeflate_alloc_compressor(level)) {}

DeflatePieceCompressor::~DeflatePieceCompressor() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

io::Status DeflatePieceCompressor::compress(std::span<const std::uint8_t> data, bool last,
                                            ByteBuffer& out) {
  if (!compressor_) return compress_with_zlib(data, last, out);
  const std::size_t start = out.size();
  out.resize(start + libdeflate_deflate_compress_bound(compressor_, data.size()) + 5);
  const std::size_t n =
      libdeflate_deflate_compress(compressor_, data.data(), data.size(), out.data() + start, out.size() - start);
  if (n == 0) {
    out.resize(start);
    return compress_with_zlib(data, last, out);
  }
  out.resize(start + n);
  if (last) return {};

  // Take the final-block bit away and end with an empty stored block, whose
  // three header bits follow the end-of-block code and whose length fields
  // start on the next byte boundary.
  std::uint8_t* piece = out.data() + start;
  const auto bounds = walk_deflate_blocks(std::span<const std::uint8_t>(piece, n));
  if (!bounds || (bounds->end_bit + 7) / 8 != n) {
    out.resize(start);
    return compress_with_zlib(data, last, out);
  }
  piece[bounds->final_header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (bounds->final_header_bit % 8)));
  if (bounds->end_bit % 8) piece[n - 1] &= static_cast<std::uint8_t>((1u << (bounds->end_bit % 8)) - 1);
  const std::uint64_t header_end = bounds->end_bit + 3;
  if ((header_end + 7) / 8 > n) out.push_back(0);
  for (std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) out.push_back(b);
  return {};
}

// zlib's own way to the same result: a sync flush ends a piece on a byte
// boundary without a final block.
io::Status DeflatePieceCompressor::compress_with_zlib(std::span<const std::uint8_t> data, bool last,
                                                      ByteBuffer& out) {
  if (data.size() > UINT_MAX) return io::fail(io::ErrorKind::InvalidInput, "Deflate: piece too large");
  z_stream z{};
  if (deflateInit2(&z, std::clamp(level_, 1, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return io::fail(io::ErrorKind::Other, "Deflate: set-up failed");
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data() + start;
  z.avail_out = static_cast<uInt>(out.size() - start);
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out != 0;
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (!done) {
    out.resize(start);
    return io::fail(io::ErrorKind::Other, "Deflate: compression failed");
  }
  return {};
}

}  // namespace pz::codec
