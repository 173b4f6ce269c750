// What PPMd variants H and I share: the symbol state and SEE records, the
// constants of the model, the mask of symbols ruled out while escaping, the
// halving of a list's frequencies, the table of block sizes and the buffered
// input of the range decoders.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "io.hpp"

// Model records are laid over one byte block and a unit is reused as another
// record kind once freed, so the records may alias each other.
#define PZ_PPMD_RECORD struct __attribute__((may_alias))

namespace pz::codec::ppmd {

inline constexpr unsigned kMaxFreq = 124;
inline constexpr unsigned kUnitSize = 12;
inline constexpr unsigned kIntBits = 7;
inline constexpr unsigned kPeriodBits = 7;
inline constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
inline constexpr unsigned kNumIndexes = 4 + 4 + 4 + 26;

inline constexpr std::array<std::uint8_t, 16> kExpEscape = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
inline constexpr std::array<std::uint16_t, 8> kInitBinEsc = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                                             0x64A1, 0x5ABC, 0x6632, 0x6051};

// One symbol of a context: 6 bytes, the successor as two 16-bit halves.
PZ_PPMD_RECORD State {
  std::uint8_t symbol;
  std::uint8_t freq;
  std::uint16_t successor_low;
  std::uint16_t successor_high;

  std::uint32_t successor() const { return successor_low | (std::uint32_t{successor_high} << 16); }
  void set_successor(std::uint32_t v) {
    successor_low = static_cast<std::uint16_t>(v);
    successor_high = static_cast<std::uint16_t>(v >> 16);
  }
};
static_assert(sizeof(State) == 6);

inline void swap_states(State* a, State* b) {
  const State t = *a;
  *a = *b;
  *b = t;
}

// The symbols already ruled out while escaping to shorter contexts: a mask
// byte of 0xFF lets a symbol's frequency through, 0 rules the symbol out.
class SymbolMask {
 public:
  // Lets every symbol through but the `count` of a list (or one state).
  void start(const State* first, unsigned count) {
    std::memset(bytes_.data(), 0xFF, bytes_.size());
    rule_out(first, count);
  }
  void rule_out(const State* first, unsigned count) {
    for (unsigned i = 0; i < count; ++i) bytes_[first[i].symbol] = 0;
  }
  // The sum of the frequencies of a list's states that are let through.
  std::uint32_t sum(const State* s, unsigned count) const {
    std::uint32_t hi = 0;
    for (unsigned i = 0; i < count; ++i) hi += s[i].freq & bytes_[s[i].symbol];
    return hi;
  }
  // The state let through whose cumulative frequency passes `count`; `hi`
  // becomes that cumulative frequency.
  State* pick(State* s, std::uint32_t count, std::uint32_t& hi) const {
    hi = 0;
    for (;; ++s) {
      hi += s->freq & bytes_[s->symbol];
      if (hi > count) return s;
    }
  }

 private:
  alignas(32) std::array<std::uint8_t, 256> bytes_;
};

// The frequency halving of a list that grew too large: the found state moves
// to the front, every frequency is halved (rounded up by `adder`), the list is
// kept sorted. Returns the last state; `esc_freq` starts as the list's total
// and ends as what remains for the escape, `sum_freq` as the new sum.
inline State* halve_states(State* first, State* found, unsigned count, unsigned adder, unsigned& esc_freq,
                           unsigned& sum_freq) {
  State* s = found;
  {
    const State tmp = *s;
    for (; s != first; --s) s[0] = s[-1];
    *s = tmp;
  }
  esc_freq -= s->freq;
  s->freq = static_cast<std::uint8_t>(s->freq + 4);
  s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
  sum_freq = s->freq;
  for (unsigned i = 1; i < count; ++i) {
    esc_freq -= (++s)->freq;
    s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
    sum_freq += s->freq;
    if (s[0].freq > s[-1].freq) {
      State* s1 = s;
      const State tmp = *s1;
      do {
        s1[0] = s1[-1];
      } while (--s1 != first && tmp.freq > s1[-1].freq);
      *s1 = tmp;
    }
  }
  return s;
}

// Secondary escape estimation: an adaptive escape frequency.
struct See {
  std::uint16_t summ;
  std::uint8_t shift;
  std::uint8_t count;

  unsigned take_mean() {
    const unsigned r = summ >> shift;
    summ = static_cast<std::uint16_t>(summ - r);
    return r + (r == 0);
  }
  void update() {
    if (shift < kPeriodBits && --count == 0) {
      summ = static_cast<std::uint16_t>(summ << 1);
      count = static_cast<std::uint8_t>(3 << shift++);
    }
  }
};

// Binary-context probabilities.
inline unsigned prob_mean(unsigned prob) { return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits; }
inline std::uint16_t prob_after_hit(unsigned prob) {
  return static_cast<std::uint16_t>(prob + (1u << kIntBits) - prob_mean(prob));
}
inline std::uint16_t prob_after_miss(unsigned prob) { return static_cast<std::uint16_t>(prob - prob_mean(prob)); }

// Block sizes of the allocator: 38 size classes of 1 to 128 units.
struct UnitTables {
  std::array<std::uint8_t, kNumIndexes> index_to_units{};
  std::array<std::uint8_t, 128> units_to_index{};

  constexpr UnitTables() {
    unsigned k = 0;
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
      while (step-- > 0) units_to_index[k++] = static_cast<std::uint8_t>(i);
      index_to_units[i] = static_cast<std::uint8_t>(k);
    }
  }
};
inline constexpr UnitTables kUnits{};
static_assert(kUnits.index_to_units[kNumIndexes - 1] == 128);

// The compressed bytes in front of a range decoder. Past the end of the
// input it hands out zeros and remembers that it did: a sound stream is
// decoded without reading past its end.
class ByteInput {
 public:
  explicit ByteInput(io::ReaderBox input, std::size_t capacity = 1 << 16) : input_(std::move(input)), buf_(capacity) {}

  std::uint8_t next() {
    if (pos_ != end_) [[likely]]
      return *pos_++;
    return refill();
  }
  // True once the input failed or a byte past its end was asked for.
  bool stopped() const { return stopped_; }
  // What stopped it: the input's own error, or the end of the data.
  io::Error stop_error() const;

 private:
  std::uint8_t refill();

  io::ReaderBox input_;
  std::vector<std::uint8_t> buf_;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool stopped_ = false;
  std::optional<io::Error> error_;
};

}  // namespace pz::codec::ppmd
