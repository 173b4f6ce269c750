#include "sevenz/incompressible.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pz::sevenz {

namespace {

// Below this the entropy of a slice says too little.
constexpr std::size_t kShortestSlice = 4096;
// How far below 8 bits a byte a slice may measure and still count as
// random, beyond what a sample of its size is expected to lose. Literals a
// few thousandths of a bit below 8 would not pay for the encoder's work.
constexpr double kRandomMargin = 0.03;
// Below this entropy of its first few KiB a slice is taken as compressible
// without a closer look (random bytes measure about 7.95 there).
constexpr double kQuickBits = 7.8;
// One position in this many is an anchor.
constexpr unsigned kAnchorShift = 26;  // 32 - 26: one in 64
constexpr unsigned kTableBits = 15;
// A slice with at least one anchor in this many repeating data before it
// is worth an encoder.
constexpr std::size_t kRepeatShare = 32;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// n log2 n, from a table for the counts a random slice has.
double n_log2_n(std::uint32_t n) {
  static constexpr std::size_t kTabled = 1024;
  static const std::array<double, kTabled> table = [] {
    std::array<double, kTabled> t{};
    for (std::size_t i = 1; i < kTabled; ++i) t[i] = static_cast<double>(i) * std::log2(static_cast<double>(i));
    return t;
  }();
  return n < kTabled ? table[n] : n * std::log2(static_cast<double>(n));
}

// The entropy of the bytes, each on its own, in bits a byte.
double order0_bits(std::span<const std::uint8_t> bytes) {
  std::array<std::uint32_t, 256> counts{};
  for (const std::uint8_t b : bytes) ++counts[b];
  double bits = n_log2_n(static_cast<std::uint32_t>(bytes.size()));
  for (const std::uint32_t c : counts) bits -= n_log2_n(c);
  return bits / static_cast<double>(bytes.size());
}

// Anchors of the random-looking slices seen so far: content-defined
// positions, each with a fingerprint of the 8 bytes there. A later anchor
// with the fingerprint of one no further back than the dictionary starts a
// match the encoder would find.
class RepeatProbe {
 public:
  RepeatProbe(std::span<const std::uint8_t> input, std::uint32_t dictionary)
      : input_(input), dictionary_(dictionary), table_(std::size_t{1} << kTableBits) {}

  // Whether [begin, end) repeats enough of what came before; records its
  // anchors, and marks the slices (of `slice` bytes) that it repeats in
  // `repeated`.
  bool repeats(std::size_t begin, std::size_t end, std::size_t slice, std::vector<bool>& repeated) {
    std::size_t anchors = 0, hits = 0;
    const std::size_t last = std::min(end, input_.size() >= 8 ? input_.size() - 7 : 0);
    for (std::size_t i = begin; i < last; ++i) {
      if ((load32(input_.data() + i) * 0x9E3779B1u) >> kAnchorShift != 0) continue;
      const std::uint64_t hash = load64(input_.data() + i) * 0x9E3779B97F4A7C15ull;
      Entry& e = table_[hash >> (64 - kTableBits)];
      const auto fingerprint = static_cast<std::uint32_t>(hash);
      ++anchors;
      if (e.position != 0 && e.fingerprint == fingerprint && i + 1 - e.position <= dictionary_) {
        ++hits;
        repeated[(e.position - 1) / slice] = true;
      }
      e = {fingerprint, i + 1};
    }
    return hits * kRepeatShare >= anchors && hits > 0;
  }

 private:
  struct Entry {
    std::uint32_t fingerprint = 0;
    std::uint64_t position = 0;  // 0: empty; else the anchor's offset + 1
  };
  std::span<const std::uint8_t> input_;
  std::uint64_t dictionary_;
  std::vector<Entry> table_;
};

}  // namespace

bool looks_random(std::span<const std::uint8_t> slice) {
  if (slice.size() < kShortestSlice) return false;
  // Most input gives itself away in its first few KiB already.
  if (order0_bits(slice.first(kShortestSlice)) < kQuickBits) return false;
  // The literal coder's context is the top three bits of the byte before.
  std::array<std::uint32_t, 8 * 256> counts{};
  std::uint8_t before = 0;
  for (const std::uint8_t b : slice) {
    ++counts[(before >> 5) << 8 | b];
    before = b;
  }
  double bits = 0;
  for (std::size_t context = 0; context < 8; ++context) {
    std::uint32_t n = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      n += counts[context << 8 | b];
      bits -= n_log2_n(counts[context << 8 | b]);
    }
    bits += n_log2_n(n);
  }
  const double size = static_cast<double>(slice.size());
  // What a random sample of this size measures below 8 bits on average.
  const double sample_loss = 8.0 * 255.0 / (2.0 * size * std::numbers::ln2);
  return bits / size >= 8.0 - sample_loss - kRandomMargin;
}

std::vector<bool> slices_to_store(std::span<const std::uint8_t> input, std::size_t slice, std::uint32_t dictionary,
                                  std::size_t min_run) {
  const std::size_t count = (input.size() + slice - 1) / slice;
  std::vector<bool> store(count, false);
  // Slices that later ones repeat: the encoder after a stored run starts
  // without the data before it, so these must go through it.
  std::vector<bool> repeated(count, false);
  RepeatProbe probe(input, dictionary);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t begin = k * slice;
    const std::size_t end = std::min(input.size(), begin + slice);
    if (looks_random(input.subspan(begin, end - begin))) store[k] = !probe.repeats(begin, end, slice, repeated);
  }
  for (std::size_t k = 0; k < count; ++k)
    if (repeated[k]) store[k] = false;
  for (std::size_t k = 0; k < count;) {
    if (!store[k]) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < count && store[end]) ++end;
    if (k != 0 && end != count && end - k < min_run)
      for (std::size_t j = k; j < end; ++j) store[j] = false;
    k = end;
  }
  return store;
}

}  // namespace pz::sevenz
