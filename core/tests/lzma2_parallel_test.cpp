// LZMA2 streams of independent segments, as multi-threaded encoders write
// them, decoded on several threads.
#include <gtest/gtest.h>
#include <lzma.h>

#include "codec/lzma2_parallel.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kProp1MiB = 16;  // the LZMA2 property byte of a 1 MiB dictionary

// Text that compresses, different for each seed.
std::string text(std::size_t n, std::uint32_t seed) {
  const std::string noise = test::pseudo_random(n / 8 + 1, seed);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() < n; ++i)
    out += "word" + std::to_string(static_cast<unsigned char>(noise[i % noise.size()]) % 50) + ' ';
  out.resize(n);
  return out;
}

// One independent segment: a raw LZMA2 stream of its own, its end marker
// dropped unless it is the last.
Bytes segment(const std::string& data, bool last) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 1);
  opt.dict_size = 1 << 20;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(data.size() + data.size() / 2 + 4096);
  std::size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                   out.data(), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  if (!last) out.pop_back();
  return out;
}

struct Stream {
  std::string plain;
  Bytes packed;
};

Stream make_stream(const std::vector<std::size_t>& sizes) {
  Stream s;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string part = text(sizes[i], static_cast<std::uint32_t>(i + 1));
    const Bytes p = segment(part, i + 1 == sizes.size());
    s.plain += part;
    s.packed.insert(s.packed.end(), p.begin(), p.end());
  }
  return s;
}

io::Result<std::string> decode(const Bytes& packed, std::uint64_t size, unsigned threads,
                               const codec::Lzma2HoldLimits& limits, std::size_t piece = 100000) {
  const std::uint8_t prop = kProp1MiB;
  auto d = codec::parallel_lzma2_decoder(std::make_unique<io::MemReader>(packed), std::span(&prop, 1), size,
                                         std::uint64_t{1} << 30, threads, limits);
  if (!d) return io::fail(d.error());
  std::string out;
  Bytes buf(piece);
  for (;;) {
    auto n = (*d)->read(buf);
    if (!n) return io::fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(Lzma2Parallel, SegmentsDecodeAheadAndComeOutInOrder) {
  const Stream s = make_stream({3 << 20, 1 << 20, 2500000, 3 << 20, 777777, 2 << 20, 1 << 20});
  const codec::Lzma2HoldLimits small{4 << 20, 4 << 20, 6 << 20};
  struct Case {
    const char* label;
    unsigned threads;
    codec::Lzma2HoldLimits limits;
    std::size_t piece;
  } cases[] = {
      {"one thread", 1, {}, 65536},
      {"four threads", 4, {}, 65536},
      {"eight threads, odd pieces", 8, {}, 12345},
      {"little held ahead", 4, {64 << 20, 64 << 20, 1}, 65536},
      // Segments of more than 2.5 MiB are too large: the decoding goes on as
      // one stream from the first of them.
      {"segments too large midway", 4, {64 << 20, 2600000, 64 << 20}, 65536},
      {"first segment too large", 4, {64 << 20, 1 << 20, 64 << 20}, 65536},
      {"packed limit", 4, {200000, 64 << 20, 64 << 20}, 65536},
      {"small limits", 3, small, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = decode(s.packed, s.plain.size(), c.threads, c.limits, c.piece);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(*out == s.plain) << out->size() << " of " << s.plain.size();
  }
}

TEST(Lzma2Parallel, OneSegmentAndNoSegments) {
  for (const auto& sizes : {std::vector<std::size_t>{5 << 20}, std::vector<std::size_t>{1}}) {
    const Stream s = make_stream(sizes);
    auto out = decode(s.packed, s.plain.size(), 4, {});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(*out == s.plain);
  }
  auto empty = decode(Bytes{0x00}, 0, 4, {});
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());
}

TEST(Lzma2Parallel, DamageIsAnErrorWhereverItLies) {
  const Stream s = make_stream({1 << 20, 1 << 20, 1 << 20, 1 << 20});
  for (std::size_t at : {std::size_t{10}, s.packed.size() / 2, s.packed.size() - 20}) {
    SCOPED_TRACE(at);
    Bytes damaged = s.packed;
    damaged[at] ^= 0xFF;
    auto out = decode(damaged, s.plain.size(), 4, {});
    // Either refused, or (if the change still decodes) not the original.
    if (out) EXPECT_FALSE(*out == s.plain);
  }
  // Cut short. (The end marker alone may go: the data stops at its declared size.)
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, s.packed.size() / 3, s.packed.size() - 2}) {
    SCOPED_TRACE(keep);
    auto out = decode(Bytes(s.packed.begin(), s.packed.begin() + static_cast<std::ptrdiff_t>(keep)), s.plain.size(), 4, {});
    EXPECT_FALSE(out);
  }
  // A control byte that LZMA2 does not have.
  auto bad = decode(Bytes{0x05, 0, 0}, 10, 4, {});
  EXPECT_FALSE(bad);
}

TEST(Lzma2Parallel, DroppedMidwayWithWorkersRunning) {
  const Stream s = make_stream({2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20});
  const std::uint8_t prop = kProp1MiB;
  auto d = codec::parallel_lzma2_decoder(std::make_unique<io::MemReader>(s.packed), std::span(&prop, 1),
                                         s.plain.size(), std::uint64_t{1} << 30, 8);
  ASSERT_TRUE(d);
  Bytes buf(1000);
  ASSERT_TRUE((*d)->read(buf));
  d->reset();  // the workers stop and are joined
}

}  // namespace
}  // namespace pz
