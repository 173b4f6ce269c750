// The engine's own Deflate64 decoder: checked in its plain Deflate mode
// against zlib, and in Deflate64 mode on 7-Zip's output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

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

// Bits as Deflate packs them: values from their lowest bit, Huffman codes
// from their highest.
struct BitWriter {
  std::string out;
  std::uint32_t acc = 0;
  int n = 0;
  void put(std::uint32_t v, int count) {
    for (int i = 0; i < count; ++i) bit((v >> i) & 1);
  }
  void code(std::uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) bit((c >> i) & 1);
  }
  void bit(std::uint32_t b) {
    acc |= b << n;
    if (++n == 8) {
      out += static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  std::string done() {
    if (n > 0) out += static_cast<char>(acc);
    return out;
  }
};

// The canonical code of each symbol for the given lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  std::vector<std::uint32_t> per_length(16), next(17), codes(lengths.size());
  for (int l : lengths) ++per_length[l];
  per_length[0] = 0;
  for (int l = 1; l <= 15; ++l) next[l + 1] = (next[l] + per_length[l]) << 1;
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] > 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// One final dynamic block: the code lengths code (19 lengths), the
// literal/length and distance code lengths written through it (runs of 11
// or more zeros as symbol 18), then `symbols`, each a literal/length symbol
// or, after a length symbol, a distance symbol (no extra bits are used).
std::string dynamic_block(const std::vector<int>& clen, std::vector<int> lit, const std::vector<int>& dist,
                          const std::vector<int>& symbols) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(static_cast<std::uint32_t>(lit.size() - 257), 5);
  w.put(static_cast<std::uint32_t>(dist.size() - 1), 5);
  w.put(19 - 4, 4);
  for (int sym : kOrder) w.put(static_cast<std::uint32_t>(clen[sym]), 3);
  const auto clen_codes = canonical_codes(clen);
  std::vector<int> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  for (std::size_t i = 0; i < all.size();) {
    std::size_t run = 0;
    while (i + run < all.size() && all[i + run] == 0 && run < 138) ++run;
    if (run >= 11) {
      w.code(clen_codes[18], clen[18]);
      w.put(static_cast<std::uint32_t>(run - 11), 7);
      i += run;
    } else {
      w.code(clen_codes[all[i]], clen[all[i]]);
      ++i;
    }
  }
  const auto lit_codes = canonical_codes(lit), dist_codes = canonical_codes(dist);
  bool distance_next = false;
  for (int sym : symbols) {
    if (distance_next) {
      w.code(dist_codes[sym], dist[sym]);
      distance_next = false;
    } else {
      w.code(lit_codes[sym], lit[sym]);
      distance_next = sym > 256;
    }
  }
  return w.done();
}

// Whether zlib decodes the raw stream to its end.
bool zlib_accepts(const std::string& packed) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out(1 << 16, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

TEST(Deflate64, HuffmanCodesThatLeaveGapsAreRefusedButALoneOneBitCode) {
  std::vector<int> clen(19, 0);
  clen[0] = clen[1] = clen[2] = clen[18] = 2;
  std::vector<int> clen_gap = clen;
  clen_gap[18] = 3;
  auto lit = [](std::initializer_list<std::pair<int, int>> set) {
    std::vector<int> l(258, 0);
    for (auto [sym, len] : set) l[sym] = len;
    return l;
  };
  const auto a_end = lit({{'a', 1}, {256, 2}});               // half the space unused
  const auto a_end_match = lit({{'a', 1}, {256, 2}, {257, 2}});  // complete; 257 copies 3 bytes
  struct Case {
    const char* what;
    std::string packed;
    std::optional<std::string> decoded;  // none: refused with `error`
    std::string error;                   // after "corrupt ... stream: "
  } cases[] = {
      {"literal/length code with a gap", dynamic_block(clen, a_end, {0}, {'a', 256}), std::nullopt,
       "invalid literal/length code"},
      {"lone one-bit distance code", dynamic_block(clen, a_end_match, {1}, {'a', 257, 0, 256}), "aaaa", ""},
      {"no distance code, no match", dynamic_block(clen, lit({{'a', 1}, {256, 1}}), {0}, {'a', 256}), "a", ""},
      {"lone two-bit distance code", dynamic_block(clen, a_end_match, {2}, {'a', 257, 0, 256}), std::nullopt,
       "invalid distance code"},
      {"code lengths code with a gap", dynamic_block(clen_gap, a_end_match, {1}, {'a', 257, 0, 256}), std::nullopt,
       "invalid code lengths code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zlib_accepts(c.packed), c.decoded.has_value()) << c.what << " (zlib)";
    for (auto variant : {codec::DeflateVariant::Deflate, codec::DeflateVariant::Deflate64}) {
      auto out = decode(c.packed, variant, 65536);
      if (c.decoded) {
        ASSERT_TRUE(out) << c.what << ": " << out.error().text;
        EXPECT_EQ(*out, *c.decoded) << c.what;
      } else if (out) {
        ADD_FAILURE() << c.what << ": decoded as " << out->size() << " bytes";
      } else {
        EXPECT_TRUE(out.error().text.ends_with(" stream: " + c.error)) << c.what << ": " << out.error().text;
      }
    }
  }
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
