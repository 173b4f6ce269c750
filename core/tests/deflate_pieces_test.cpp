// Deflate made in pieces: the block walk that finds where libdeflate's final
// block starts, and pieces that join into one stream zlib reads back.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/deflate_pieces.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

using test::pseudo_random;

// Words of a large vocabulary, frequent words and letters far more likely
// than rare ones: literals with long codes just before far, long matches.
std::string words(std::size_t n) {
  std::uint64_t x = 88172645463325252ull;
  // below(m) advances the xorshift state and returns it modulo m, a value in [0, m). The fixed
  // start makes every run produce the same text.
  const auto below = [&x](std::uint64_t m) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % m;
  };
  const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
  std::vector<std::string> vocabulary(4000);
  // Each word gets 2 + below(4) + below(5) letters, so 2 to 9. The letter index is drawn below a
  // bound that is itself random in 1..26, so early letters of the string are picked far more
  // often. Index 0 is possible under every bound, while the last letter needs the bound 26.
  for (std::string& w : vocabulary)
    for (std::uint64_t k = 2 + below(4) + below(5); k > 0; --k) w += letters[below(below(letters.size()) + 1)];
  std::string out;
  while (out.size() < n) {
    // Squaring skews picks toward the start of the vocabulary. With 4000 words, a below 2000 gives
    // a*a/4000 below 1000, so half of all picks land in the first quarter.
    const std::uint64_t a = below(vocabulary.size());
    out += vocabulary[a * a / vocabulary.size()];
    // About one separator in twelve is a newline.
    out += below(12) == 0 ? '\n' : ' ';
  }
  // Cuts the last word so the text is exactly n bytes.
  out.resize(n);
  return out;
}

// Text files one after another, each behind a 512-byte header much like
// the one before: long matches 16 to 32 KiB back, right after literals.
std::string files_with_headers(std::size_t n) {
  const std::string text = words(n);
  // Writes v in octal, right-aligned and zero-padded to width. Digits that do not fit are dropped.
  // For example, octal(16384, 11) gives "00000040000".
  const auto octal = [](std::size_t v, std::size_t width) {
    std::string digits(width, '0');
    for (std::size_t i = width; i-- > 0 && v; v /= 8) digits[i] = static_cast<char>('0' + v % 8);
    return digits;
  };
  std::string out;
  for (unsigned i = 0; out.size() < n; ++i) {
    // Bodies run from 16384 to 32767 bytes, so each header lies 16 to 32 KiB after the one before.
    const std::size_t size = 16384 + (i * 7919) % 16384;
    // Each resize pads with NULs to the next fixed field offset, ending at 512. Only the name,
    // sizes and check field change between headers.
    std::string h = "folder/small-" + std::to_string(i / 100) + "/" + std::to_string(i) + ".txt";
    h.resize(100, '\0');
    h += "0000644" + std::string(1, '\0') + "0000000" + std::string(1, '\0') + "0000000" + std::string(1, '\0');
    h += octal(size, 11) + '\0' + "15310026132" + '\0' + octal(size * 31 % 65536, 6) + '\0' + " 0";
    h.resize(257, '\0');
    h += "ustar  ";
    h.resize(265, '\0');
    h += "root";
    h.resize(297, '\0');
    h += "root";
    h.resize(512, '\0');
    out += h;
    // The slice starts at an offset below n/2, so for the 2 MiB input a full body always fits
    // inside the text.
    out += text.substr((i * 4099) % (n / 2), size);
    // Pads with NULs to the next multiple of 512. For example, a size of 16900 becomes 17408.
    out.resize((out.size() + 511) / 512 * 512, '\0');
  }
  // The last file may be cut short.
  out.resize(n);
  return out;
}

// Lines differ only in counters and ids, which gives many short matches close together.
std::string log_lines(std::size_t n) {
  std::string out;
  for (unsigned i = 0; out.size() < n; ++i)
    out += std::to_string(1700000000u + i * 37) + " [INFO] worker-" + std::to_string(i % 16) + " id=" +
           std::to_string(i * 2654435761u % 1000003u) + " served\n";
  out.resize(n);
  return out;
}

struct Input {
  const char* name;
  std::string data;
};

// Covers skewed text, files behind similar headers, repetitive lines, incompressible bytes, all
// zeros and a single byte.
std::vector<Input> inputs() {
  return {{"words", words(300 * 1024)},
          {"files with headers", files_with_headers(2 << 20)},
          {"log lines", log_lines(300 * 1024)},
          {"random", pseudo_random(200 * 1024, 3)},
          {"zeros", std::string(200 * 1024, '\0')},
          {"one byte", "x"}};
}

// A view over the string's own bytes; the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DeflatePieces, WalkEndsExactlyWhereLibdeflatesStreamEnds) {
  for (const Input& in : inputs()) {
    for (int level : {1, 6, 9}) {
      SCOPED_TRACE(std::string(in.name) + " level " + std::to_string(level));
      libdeflate_compressor* c = libdeflate_alloc_compressor(level);
      ASSERT_NE(c, nullptr);
      // Sizes the buffer to libdeflate's bound, then shrinks it to the length actually written. A
      // return of 0 (failure) leaves the buffer empty, which the next assertion catches.
      std::vector<std::uint8_t> packed(libdeflate_deflate_compress_bound(c, in.data.size()));
      packed.resize(libdeflate_deflate_compress(c, in.data.data(), in.data.size(), packed.data(), packed.size()));
      libdeflate_free_compressor(c);
      ASSERT_FALSE(packed.empty());
      const auto bounds = codec::walk_deflate_blocks(packed);
      ASSERT_TRUE(bounds.has_value());
      // Rounding end_bit up to whole bytes must give the packed size. The walk must stop exactly
      // at the end of the final block, with the padding of the last byte included.
      EXPECT_EQ((bounds->end_bit + 7) / 8, packed.size());
      EXPECT_LT(bounds->final_header_bit, bounds->end_bit);
      // A stream cut short has no final block to find.
      packed.resize(packed.size() / 2);
      EXPECT_FALSE(codec::walk_deflate_blocks(packed).has_value());
    }
  }
}

TEST(DeflatePieces, PiecesJoinIntoOneStreamThatInflatesToTheInput) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    codec::DeflatePieceCompressor compressor(6);
    ByteBuffer joined;
    // The loop condition also admits at == 0, so an empty input would still get one call with the
    // final flag set. The final flag goes to the piece that reaches the end of the input. For the
    // 300 KiB inputs that is five pieces: four of 64 KiB and one of 44 KiB.
    for (std::size_t at = 0; at < in.data.size() || at == 0; at += kPiece) {
      const std::size_t n = std::min(kPiece, in.data.size() - at);
      ASSERT_TRUE(compressor.compress(bytes(in.data).subspan(at, n), at + n >= in.data.size(), joined));
      if (at + n >= in.data.size()) break;
    }
    z_stream z{};
    // A window of -15 asks zlib for raw deflate with no header or trailer, matching what the
    // pieces write.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    // One spare byte leaves room for output beyond the input, so extra output shows up in the
    // comparison instead of being cut off.
    std::string out(in.data.size() + 1, '\0');
    z.next_in = joined.data();
    z.avail_in = static_cast<uInt>(joined.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END comes only once a block marked final has been read. avail_in of 0 then shows
    // that no bytes trail that block.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_TRUE(out == in.data);
  }
}

}  // namespace
}  // namespace pz
