// LZMA2 streams of independent segments, as multi-threaded encoders write
// them, decoded on several threads.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <functional>
#include <optional>

#include "codec/lzma2_parallel.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kProp1MiB = 16;  // the LZMA2 property byte of a 1 MiB dictionary

// Text that compresses, different for each seed.
std::string text(std::size_t n, std::uint32_t seed) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (int i = 0; i < 64; ++i) w.push_back("word" + std::to_string(i) + ' ');
    return w;
  }();
  const std::string noise = test::pseudo_random(n / 4 + 1, seed);
  std::string out;
  out.reserve(n + 8);
  for (std::size_t i = 0; out.size() < n; ++i) out += words[static_cast<unsigned char>(noise[i % noise.size()]) % 64];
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
  std::vector<std::size_t> starts;  // where each segment begins in `packed`
};

// Segments of text, and of random bytes (stored, not compressed) where `stored` says.
Stream make_stream(const std::vector<std::size_t>& sizes, const std::vector<bool>& stored = {}) {
  Stream s;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto seed = static_cast<std::uint32_t>(i + 1);
    const std::string part = i < stored.size() && stored[i] ? test::pseudo_random(sizes[i], seed) : text(sizes[i], seed);
    const Bytes p = segment(part, i + 1 == sizes.size());
    s.starts.push_back(s.packed.size());
    s.plain += part;
    s.packed.insert(s.packed.end(), p.begin(), p.end());
  }
  return s;
}

// Reads like `inner`, then fails once `good` bytes have been read.
class FailsAfter final : public io::Reader {
 public:
  FailsAfter(Bytes data, std::size_t good) : data_(std::move(data)), good_(good) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == good_) return io::fail(io::ErrorKind::Other, "the disk failed");
    const std::size_t n = std::min(buf.size(), good_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t good_, pos_ = 0;
};

struct Decoded {
  std::string out;                 // what came out before the end or the error
  std::optional<io::Error> error;
};

Decoded decode_from(io::ReaderBox input, std::uint64_t size, unsigned threads, const codec::Lzma2HoldLimits& limits,
                    std::size_t piece = 100000) {
  const std::uint8_t prop = kProp1MiB;
  Decoded r;
  auto d = codec::parallel_lzma2_decoder(std::move(input), std::span(&prop, 1), size, std::uint64_t{1} << 30, threads,
                                         limits);
  if (!d) {
    r.error = d.error();
    return r;
  }
  Bytes buf(piece);
  for (;;) {
    auto n = (*d)->read(buf);
    if (!n) {
      r.error = n.error();
      return r;
    }
    if (*n == 0) return r;
    r.out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

io::Result<std::string> decode(const Bytes& packed, std::uint64_t size, unsigned threads,
                               const codec::Lzma2HoldLimits& limits, std::size_t piece = 100000) {
  Decoded r = decode_from(std::make_unique<io::MemReader>(packed), size, threads, limits, piece);
  if (r.error) return io::fail(*r.error);
  return r.out;
}

codec::Lzma2HoldLimits unjoined(codec::Lzma2HoldLimits l = {}) {
  l.join_below = 0;
  return l;
}

TEST(Lzma2Parallel, SegmentsDecodeAheadAndComeOutInOrder) {
  const Stream s = make_stream({1500000, 500000, 1250000, 1500000, 400000, 1 << 20, 500000});
  struct Case {
    const char* label;
    unsigned threads;
    codec::Lzma2HoldLimits limits;
    std::size_t piece;
  } cases[] = {
      {"one thread", 1, {}, 65536},
      {"four threads", 4, unjoined(), 65536},
      {"eight threads, odd pieces", 8, unjoined(), 12345},
      {"joined into segments of 2 MiB", 4, {.join_below = 2 << 20}, 65536},
      {"joined into one", 4, {}, 65536},
      // Room for about one segment beside the one being read: the others
      // are decoded on the calling thread.
      {"little room", 4, {.held = 3 << 20, .join_below = 0}, 65536},
      // Segments of more than 1.3 MB are too large: the decoding goes on as
      // one stream from the first of them.
      {"segments too large midway", 4, {.segment_unpacked = 1300000, .join_below = 0}, 65536},
      {"first segment too large", 4, {.segment_unpacked = 1 << 20, .join_below = 0}, 65536},
      {"packed limit", 4, {.segment_packed = 100000, .join_below = 0}, 65536},
      {"small limits", 3, {2 << 20, 2 << 20, 3 << 20, 0}, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = decode(s.packed, s.plain.size(), c.threads, c.limits, c.piece);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(*out == s.plain) << out->size() << " of " << s.plain.size();
  }
}

// Segments of random data begin with a stored chunk that resets the
// dictionary; they are cut there too.
TEST(Lzma2Parallel, SegmentsThatBeginStored) {
  const Stream s = make_stream({1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20}, {false, true, true, false, true});
  ASSERT_EQ(s.packed[0] & 0xE0, 0xE0);  // the first one compressed
  for (unsigned threads : {1u, 4u}) {
    auto out = decode(s.packed, s.plain.size(), threads, {.segment_unpacked = 1500000, .join_below = 0});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(*out == s.plain);
  }
}

// Damage anywhere is reported as the one-thread decoder reports it, and only
// after everything before the damaged segment came out.
TEST(Lzma2Parallel, DamageComesAfterAllTheDataBeforeIt) {
  const std::vector<std::size_t> sizes{1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20};
  const Stream s = make_stream(sizes);
  const std::vector<std::size_t>& starts = s.starts;
  ASSERT_EQ(s.packed[starts[3]] & 0xE0, 0xE0);
  struct Case {
    const char* label;
    std::function<io::ReaderBox()> input;
    std::size_t whole = std::size_t{3} << 20;  // what must come out before the error
  } cases[] = {
      {"flipped byte in the fourth segment",
       [&] {
         Bytes b = s.packed;
         b[starts[3] + 4000] ^= 0x55;
         return std::make_unique<io::MemReader>(b);
       }},
      {"a control byte LZMA2 does not have",
       [&] {
         Bytes b = s.packed;
         b[starts[3]] = 0x05;
         return std::make_unique<io::MemReader>(b);
       }},
      {"a chunk that keeps a dictionary its segment never had",
       [&] {
         Bytes b = s.packed;
         b[starts[3]] = 0x80 | (b[starts[3]] & 0x1F);
         return std::make_unique<io::MemReader>(b);
       },
       // The third and fourth segments are one now.
       std::size_t{2} << 20},
      {"cut short in the fourth segment",
       [&] { return std::make_unique<io::MemReader>(Bytes(s.packed.begin(), s.packed.begin() + starts[3] + 5000)); }},
      {"cut short in a chunk header",
       [&] { return std::make_unique<io::MemReader>(Bytes(s.packed.begin(), s.packed.begin() + starts[3] + 2)); }},
      {"unreadable in the fourth segment", [&] { return std::make_unique<FailsAfter>(s.packed, starts[3] + 5000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Decoded serial = decode_from(c.input(), s.plain.size(), 1, {}, 65536);
    ASSERT_TRUE(serial.error);
    for (unsigned threads : {2u, 8u}) {
      SCOPED_TRACE(threads);
      const Decoded parallel = decode_from(c.input(), s.plain.size(), threads, unjoined(), 65536);
      ASSERT_TRUE(parallel.error);
      EXPECT_EQ(parallel.error->kind, serial.error->kind);
      EXPECT_EQ(parallel.error->text, serial.error->text);
      EXPECT_GE(parallel.out.size(), c.whole);
      // Both hand out all they decoded before the error (what follows the
      // damage in it may be wrong), the same bytes; the data before the
      // damaged segment is right.
      EXPECT_EQ(parallel.out.size(), serial.out.size());
      EXPECT_TRUE(parallel.out == serial.out);
      EXPECT_TRUE(serial.out.compare(0, c.whole, s.plain, 0, c.whole) == 0);
    }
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
    auto out = decode(damaged, s.plain.size(), 4, unjoined());
    // Either refused, or (if the change still decodes) not the original.
    if (out) {
      EXPECT_FALSE(*out == s.plain);
    }
  }
  // Cut short. (The end marker alone may go: the data stops at its declared size.)
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, s.packed.size() / 3, s.packed.size() - 2}) {
    SCOPED_TRACE(keep);
    auto out = decode(Bytes(s.packed.begin(), s.packed.begin() + static_cast<std::ptrdiff_t>(keep)), s.plain.size(), 4, unjoined());
    EXPECT_FALSE(out);
  }
  // A control byte that LZMA2 does not have.
  auto bad = decode(Bytes{0x05, 0, 0}, 10, 4, {});
  EXPECT_FALSE(bad);
  // Chunks that each promise 2 MiB from one byte, as segments of their own:
  // refused, holding no more than the limits allow.
  Bytes lies;
  for (int i = 0; i < 2000; ++i) lies.insert(lies.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x5D, 0x00});
  lies.push_back(0x00);
  auto refused = decode(lies, std::uint64_t{2000} << 21, 8, {.held = 64 << 20, .join_below = 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "LZMA: compressed data is damaged");
}

TEST(Lzma2Parallel, DroppedMidwayWithWorkersRunning) {
  const Stream s = make_stream({2 << 20, 2 << 20, 2 << 20, 2 << 20, 2 << 20});
  const std::uint8_t prop = kProp1MiB;
  auto d = codec::parallel_lzma2_decoder(std::make_unique<io::MemReader>(s.packed), std::span(&prop, 1),
                                         s.plain.size(), std::uint64_t{1} << 30, 8, unjoined());
  ASSERT_TRUE(d);
  Bytes buf(1000);
  ASSERT_TRUE((*d)->read(buf));
  d->reset();  // the workers stop and are joined
}

}  // namespace
}  // namespace pz
