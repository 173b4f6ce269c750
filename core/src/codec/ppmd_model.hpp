// The PPMd context model, variants H (7z) and I revision 1 (ZIP) in one.
//
// A context is a run of preceding symbols; it lists the symbols seen after
// it with their frequencies, and its suffix is the context one symbol
// shorter. A symbol is coded in the longest context that knows it, escaping
// to the suffix otherwise; secondary escape estimation (SEE) and binary
// contexts (one symbol) have tables of their own. Both variants follow the
// published reference models step for step: the encoder runs the same
// model, so any difference in an update, a rounding or the moment memory
// runs out breaks the decoding.
//
// Variant I differs in its context record (symbol count less one, flags),
// its tables and update constants, and in what it does when memory runs out:
// restart, or cut the model back to what is recent (ZIP's restoration
// method 1).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "codec/ppmd_common.hpp"
#include "codec/ppmd_heap.hpp"
#include "codec/ppmd_memory.hpp"

namespace pz::codec::ppmd {

enum class Restore { Restart = 0, CutOff = 1 };

template <Variant V>
struct ContextRecord;

// Variant H: the symbol count, the frequency sum with the escape frequency,
// the symbol list and the suffix. A context with one symbol keeps it in
// place of the sum and the list.
template <>
PZ_PPMD_RECORD ContextRecord<Variant::H> {
  std::uint16_t num_stats;
  std::uint16_t summ_freq;
  std::uint32_t stats;
  std::uint32_t suffix;
};

// Variant I: the symbol count less one, flags (0x04 rescaled, 0x08 holds a
// symbol from 0x40 up, 0x10 was entered by such a symbol), then as for H.
template <>
PZ_PPMD_RECORD ContextRecord<Variant::I> {
  std::uint8_t num_stats;
  std::uint8_t flags;
  std::uint16_t summ_freq;
  std::uint32_t stats;
  std::uint32_t suffix;
};

static_assert(sizeof(ContextRecord<Variant::H>) == kUnitSize && sizeof(ContextRecord<Variant::I>) == kUnitSize);

template <Variant V>
struct ModelTables {
  static constexpr unsigned kIndexes = V == Variant::H ? 256 : 260;
  std::array<std::uint8_t, 256> ns_to_bin_index{};  // suffix's symbol count (H: less one) -> binary column
  std::array<std::uint8_t, kIndexes> ns_to_index{};  // symbol count or frequency -> table row
  std::array<std::uint8_t, 256> high_bits_flag{};    // symbol -> 8 for 0x40 and above

  constexpr ModelTables() {
    ns_to_bin_index[0] = 0;
    ns_to_bin_index[1] = 2;
    for (unsigned i = 2; i < 11; ++i) ns_to_bin_index[i] = 4;
    for (unsigned i = 11; i < 256; ++i) ns_to_bin_index[i] = 6;
    // H: 0, 1, 2, then runs of 1, 2, 3, ...; I: 0 to 4, then runs of 1, 2, 3, ...
    const unsigned first = V == Variant::H ? 3 : 5;
    unsigned i = 0;
    for (; i < first; ++i) ns_to_index[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, k = 1; i < kIndexes; ++i) {
      ns_to_index[i] = static_cast<std::uint8_t>(m);
      if (--k == 0) k = ++m - (first - 1);
    }
    for (unsigned s = 0x40; s < 256; ++s) high_bits_flag[s] = 8;
  }
};

template <Variant V>
class Model {
  using Context = ContextRecord<V>;
  static constexpr bool kI = V == Variant::I;
  static constexpr ModelTables<V> kTables{};
  static constexpr unsigned kMaxOrder = kI ? 16 : 64;
  // The num_stats value of a binary context, and of the order-0 context.
  static constexpr unsigned kBinary = kI ? 0 : 1;
  static constexpr unsigned kAllSymbols = kI ? 255 : 256;
  static constexpr std::uint32_t kTop = 1u << 24, kBot = 1u << 15;

 public:
  Model(ByteInput& input, ModelMemory memory, unsigned max_order, Restore restore = Restore::Restart)
      : memory_(std::move(memory)), in_(input), max_order_(max_order), restore_(restore) {
    heap_.attach(memory_);
    dummy_see_ = {0, kPeriodBits, 64};
    restart();
  }

  // Reads the first bytes of the range coder (7z: a zero, then four bytes of
  // code; ZIP: four bytes). False when they cannot start a stream.
  bool start_decoder() {
    low_ = 0;
    range_ = 0xFFFFFFFF;
    code_ = 0;
    if (!kI && in_.next() != 0) return false;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.next();
    return code_ < 0xFFFFFFFF;
  }
  // A stream decoded to its end leaves a code of 0.
  bool finished_cleanly() const { return code_ == 0; }

  // The next symbol; -1 at the stream's end mark, -2 for damaged data.
  int decode_symbol();

 private:
  Context* ctx(std::uint32_t off) const { return static_cast<Context*>(heap_.ptr(off)); }
  State* stats(const Context* c) const { return static_cast<State*>(heap_.ptr(c->stats)); }
  static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }
  static unsigned symbols(const Context* c) { return c->num_stats + (kI ? 1u : 0u); }
  std::uint32_t ref(const void* p) const { return heap_.ref(p); }
  static std::uint8_t high_flag(std::uint8_t symbol) { return kTables.high_bits_flag[symbol]; }

  // ---- range decoders: 7-Zip's (H) and the carry-less one (I) ----
  std::uint32_t threshold(std::uint32_t total) { return code_ / (range_ /= total); }
  void decode(std::uint32_t start, std::uint32_t size) {
    start *= range_;
    code_ -= start;
    range_ *= size;
    if constexpr (kI) {
      low_ += start;
      for (;;) {
        if ((low_ ^ (low_ + range_)) >= kTop) {
          if (range_ >= kBot) break;
          range_ = (0 - low_) & (kBot - 1);
        }
        code_ = (code_ << 8) | in_.next();
        range_ <<= 8;
        low_ <<= 8;
      }
    } else {
      while (range_ < kTop) {
        code_ = (code_ << 8) | in_.next();
        range_ <<= 8;
      }
    }
  }
  // The binary context's choice: 0 for its symbol (probability `size0` of
  // kBinScale), 1 for an escape.
  unsigned decode_bit(std::uint32_t size0) {
    if constexpr (kI) {
      if (code_ / (range_ >>= 14) < size0) {
        decode(0, size0);
        return 0;
      }
      decode(size0, kBinScale - size0);
      return 1;
    } else {
      const std::uint32_t bound = (range_ >> 14) * size0;
      if (code_ < bound) {
        range_ = bound;
        decode(0, 1);
        return 0;
      }
      code_ -= bound;
      range_ -= bound;
      decode(0, 1);
      return 1;
    }
  }

  // ---- model ----
  void restart();
  Context* create_successors(bool skip, State* s1, Context* c);
  Context* reduce_order(State* s1, Context* c);
  void update_model();
  void out_of_memory(Context* c);
  void restore_model(Context* c1);
  void refresh(Context* c, unsigned old_nu, unsigned scale);
  std::uint32_t cut_off(Context* c, unsigned order);
  void rescale();
  See* make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq);
  void next_context();
  void update1();
  void update1_0();
  void update_bin();
  void update2();
  std::uint16_t& bin_summ();
  // The state of the found symbol in a suffix context, its frequency raised
  // a little when it is small (a binary context's by 1 up to 32, a list's by
  // 2); a list keeps the state ahead of an equal neighbour.
  State* bump_in_suffix(Context* c, std::uint8_t symbol, bool swap);

  static constexpr std::size_t kSeeRows = kI ? 24 : 25, kSeeColumns = kI ? 32 : 16, kBinRows = kI ? 25 : 128;

  ModelMemory memory_;
  ByteInput& in_;
  Heap<V> heap_;
  std::uint32_t range_ = 0, code_ = 0, low_ = 0;

  Context* min_context_ = nullptr;
  Context* max_context_ = nullptr;
  State* found_state_ = nullptr;
  unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, hi_bits_flag_ = 0;
  Restore restore_;
  std::int32_t run_length_ = 0, init_rl_ = 0;

  SymbolMask mask_;
  See dummy_see_{};
  std::array<std::array<See, kSeeColumns>, kSeeRows> see_{};
  std::array<std::array<std::uint16_t, 64>, kBinRows> bin_summ_{};
};

template <Variant V>
void Model<V>::restart() {
  heap_.reset();
  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<std::int32_t>(std::min(max_order_, 12u)) - 1;
  prev_success_ = 0;

  heap_.hi_unit -= kUnitSize;
  min_context_ = max_context_ = ctx(heap_.hi_unit);
  min_context_->suffix = 0;
  min_context_->num_stats = kAllSymbols;
  if constexpr (kI) min_context_->flags = 0;
  min_context_->summ_freq = 256 + 1;
  found_state_ = static_cast<State*>(heap_.ptr(heap_.lo_unit));
  min_context_->stats = heap_.lo_unit;
  heap_.lo_unit += Heap<V>::units_bytes(256 / 2);
  for (unsigned i = 0; i < 256; ++i) {
    State& s = found_state_[i];
    s.symbol = static_cast<std::uint8_t>(i);
    s.freq = 1;
    s.set_successor(0);
  }

  for (unsigned i = 0, m = 0; m < kBinRows; ++m) {
    // H: one row per frequency; I: one per group of frequencies.
    unsigned divisor = m + 2;
    if constexpr (kI) {
      while (kTables.ns_to_index[i] == m) ++i;
      divisor = i + 1;
    }
    for (unsigned k = 0; k < 8; ++k) {
      const auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / divisor);
      for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = v;
    }
  }
  for (unsigned i = 0, m = 0; m < kSeeRows; ++m) {
    unsigned start = 5 * m + 10;
    if constexpr (kI) {
      while (kTables.ns_to_index[i + 3] == m + 3) ++i;
      start = 2 * i + 5;
    }
    for (See& s : see_[m]) {
      s.shift = kPeriodBits - 4;
      s.summ = static_cast<std::uint16_t>(start << s.shift);
      s.count = kI ? 7 : 4;
    }
  }
}

template <Variant V>
State* Model<V>::bump_in_suffix(Context* c, std::uint8_t symbol, bool swap) {
  if (c->num_stats == kBinary) {
    State* s = one_state(c);
    if (s->freq < 32) ++s->freq;
    return s;
  }
  State* s = stats(c);
  if (s->symbol != symbol) {
    do {
      ++s;
    } while (s->symbol != symbol);
    if (swap && s[0].freq >= s[-1].freq) {
      swap_states(&s[0], &s[-1]);
      --s;
    }
  }
  if (s->freq < kMaxFreq - 9) {
    s->freq = static_cast<std::uint8_t>(s->freq + 2);
    c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 2);
  }
  return s;
}

// Makes the contexts that the found symbol leads to, from `c` (whose suffix
// chain is walked) up: each new context has one symbol, the one that followed
// in the text. `s1`, when given, is the found symbol's state in c's suffix.
template <Variant V>
typename Model<V>::Context* Model<V>::create_successors(bool skip, State* s1, Context* c) {
  const std::uint32_t up_branch = found_state_->successor();
  const std::uint8_t f_symbol = found_state_->symbol;
  std::array<State*, kMaxOrder + 1> ps;
  unsigned num = 0;
  if (!skip) ps[num++] = found_state_;

  while (c->suffix != 0) {
    c = ctx(c->suffix);
    State* s;
    if (s1 != nullptr) {
      s = s1;
      s1 = nullptr;
    } else if (c->num_stats != kBinary) {
      for (s = stats(c); s->symbol != f_symbol; ++s) {
      }
      if constexpr (kI) {
        if (s->freq < kMaxFreq - 9) {
          ++s->freq;
          ++c->summ_freq;
        }
      }
    } else {
      s = one_state(c);
      if constexpr (kI) s->freq = static_cast<std::uint8_t>(s->freq + ((ctx(c->suffix)->num_stats == 0) & (s->freq < 24)));
    }
    const std::uint32_t successor = s->successor();
    if (successor != up_branch) {
      c = ctx(successor);
      if (num == 0) return c;
      break;
    }
    ps[num++] = s;
  }

  State up;
  up.symbol = heap_.base[up_branch];
  up.set_successor(up_branch + 1);
  if (c->num_stats == kBinary) {
    up.freq = one_state(c)->freq;
  } else {
    State* s = stats(c);
    while (s->symbol != up.symbol) ++s;
    const std::uint32_t cf = s->freq - 1u;
    const std::uint32_t s0 = c->summ_freq - c->num_stats - cf;
    std::uint32_t f;
    if (2 * cf <= s0)
      f = 5 * cf > s0;
    else if (s0 == 0)  // (never in a sound model; keeps a division by zero out)
      f = 0;
    else
      f = kI ? (cf + 2 * s0 - 3) / s0 : (2 * cf + 3 * s0 - 1) / (2 * s0);
    up.freq = static_cast<std::uint8_t>(1 + f);
  }
  [[maybe_unused]] const auto flags =
      static_cast<std::uint8_t>((f_symbol >= 0x40 ? 0x10 : 0) + high_flag(up.symbol));

  while (num != 0) {
    const std::uint32_t c1 = heap_.alloc_context();
    if (c1 == 0) return nullptr;
    Context* child = ctx(c1);
    child->num_stats = kBinary;
    if constexpr (kI) child->flags = flags;
    *one_state(child) = up;
    child->suffix = ref(c);
    ps[--num]->set_successor(c1);
    c = child;
  }
  return c;
}

// Variant I: the found symbol had no successor; the text position becomes
// the successor of it and of its states in the suffixes until one has a
// successor of its own.
template <Variant V>
typename Model<V>::Context* Model<V>::reduce_order(State* s1, Context* c) {
  State* s = nullptr;
  Context* const c1 = c;
  const std::uint32_t up_branch = heap_.text;
  const std::uint8_t f_symbol = found_state_->symbol;
  found_state_->set_successor(up_branch);
  ++order_fall_;
  for (;;) {
    if (s1 != nullptr) {
      c = ctx(c->suffix);
      s = s1;
      s1 = nullptr;
    } else {
      if (c->suffix == 0) return c;
      c = ctx(c->suffix);
      s = bump_in_suffix(c, f_symbol, false);
    }
    if (s->successor() != 0) break;
    s->set_successor(up_branch);
    ++order_fall_;
  }

  if (s->successor() <= up_branch) {
    State* const saved = found_state_;
    found_state_ = s;
    Context* successor = create_successors(false, nullptr, c);
    s->set_successor(successor == nullptr ? 0 : ref(successor));
    found_state_ = saved;
  }
  if (order_fall_ == 1 && c1 == max_context_) {
    found_state_->set_successor(s->successor());
    --heap_.text;
  }
  if (s->successor() == 0) return nullptr;
  return ctx(s->successor());
}

template <Variant V>
void Model<V>::out_of_memory(Context* c) {
  if constexpr (kI)
    restore_model(c);
  else
    restart();
}

template <Variant V>
void Model<V>::update_model() {
  std::uint32_t f_successor = found_state_->successor();
  const unsigned f_freq = found_state_->freq;
  const std::uint8_t f_symbol = found_state_->symbol;
  State* s = nullptr;

  if (f_freq < kMaxFreq / 4 && min_context_->suffix != 0) s = bump_in_suffix(ctx(min_context_->suffix), f_symbol, true);

  Context* c = max_context_;
  if (order_fall_ == 0 && (!kI || f_successor != 0)) {
    Context* cs = create_successors(true, s, min_context_);
    if constexpr (kI) {
      if (cs == nullptr) {
        found_state_->set_successor(0);
        restore_model(c);
      } else {
        found_state_->set_successor(ref(cs));
        max_context_ = cs;
      }
    } else {
      min_context_ = max_context_ = cs;
      if (cs == nullptr)
        restart();
      else
        found_state_->set_successor(ref(cs));
    }
    return;
  }

  heap_.base[heap_.text++] = f_symbol;
  std::uint32_t successor = heap_.text;
  if (heap_.text >= heap_.units_start) {
    out_of_memory(c);
    return;
  }

  // The context the found symbol leads to, made when it is still only a text
  // position (or, in variant I, missing).
  bool descend = true;
  if (!kI && f_successor == 0) {
    found_state_->set_successor(successor);
    f_successor = ref(min_context_);
    descend = false;
  } else if (f_successor == 0 || (kI ? f_successor < heap_.units_start : f_successor <= successor)) {
    Context* cs = f_successor == 0 ? reduce_order(s, min_context_) : create_successors(false, kI ? s : nullptr, min_context_);
    if (cs == nullptr) {
      out_of_memory(c);
      return;
    }
    f_successor = ref(cs);
  }
  if (descend && --order_fall_ == 0) {
    successor = f_successor;
    heap_.text -= (max_context_ != min_context_);
  }

  const unsigned ns = symbols(min_context_);
  const std::uint32_t s0 = min_context_->summ_freq - ns - (f_freq - 1);
  const std::uint8_t flag = high_flag(f_symbol);

  for (; c != min_context_; c = ctx(c->suffix)) {
    const unsigned n1 = symbols(c);
    if (n1 != 1) {
      if ((n1 & 1) == 0) {
        const std::uint32_t grown = heap_.grow_by_one_unit(c->stats, n1 >> 1);
        if (grown == 0) {
          out_of_memory(c);
          return;
        }
        c->stats = grown;
      }
      if constexpr (kI)
        c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (3 * n1 - 2 < ns - 1));
      else
        c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (2 * n1 < ns) +
                                                  2 * ((4 * n1 <= ns) & (c->summ_freq <= 8 * n1)));
    } else {
      const std::uint32_t list = heap_.alloc_units(0);
      if (list == 0) {
        out_of_memory(c);
        return;
      }
      State* s2 = static_cast<State*>(heap_.ptr(list));
      *s2 = *one_state(c);
      c->stats = list;
      if (s2->freq < kMaxFreq / 4 - 1)
        s2->freq = static_cast<std::uint8_t>(s2->freq << 1);
      else
        s2->freq = kMaxFreq - 4;
      c->summ_freq = static_cast<std::uint16_t>(s2->freq + init_esc_ + (ns > 3));
    }
    std::uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
    const std::uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (kI ? 4 : 3));
    } else if constexpr (kI) {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
    }
    State* s2 = stats(c) + n1;
    s2->set_successor(successor);
    s2->symbol = f_symbol;
    s2->freq = static_cast<std::uint8_t>(cf);
    if constexpr (kI) c->flags |= flag;
    ++c->num_stats;
  }
  max_context_ = min_context_ = ctx(f_successor);
}

// Variant I: memory ran out while contexts from the longest down to `c1` were
// being given the new symbol. Those additions are taken back; then the model
// restarts, or (restoration method 1, with at least half the memory in use)
// is cut back until a quarter is free.
template <Variant V>
void Model<V>::restore_model(Context* c1) {
  heap_.text = heap_.start;
  Context* c = max_context_;
  for (; c != c1; c = ctx(c->suffix)) {
    if (--c->num_stats == 0) {
      State* s = stats(c);
      c->flags = static_cast<std::uint8_t>((c->flags & 0x10) + high_flag(s->symbol));
      *one_state(c) = *s;
      heap_.special_free_unit(ref(s));
      one_state(c)->freq = static_cast<std::uint8_t>((one_state(c)->freq + 11u) >> 3);
    } else {
      refresh(c, (c->num_stats + 3u) >> 1, 0);
    }
  }
  for (; c != min_context_; c = ctx(c->suffix)) {
    if (c->num_stats == 0) {
      State* s = one_state(c);
      s->freq = static_cast<std::uint8_t>(s->freq - (s->freq >> 1));
    } else if ((c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 4)) > 128 + 4u * c->num_stats) {
      refresh(c, (c->num_stats + 2u) >> 1, 1);
    }
  }

  if (restore_ == Restore::Restart || heap_.used_memory() < (heap_.size >> 1)) {
    restart();
    return;
  }
  while (max_context_->suffix != 0) max_context_ = ctx(max_context_->suffix);
  do {
    cut_off(max_context_, 0);
    heap_.expand_text_area();
  } while (heap_.used_memory() > 3 * (heap_.size >> 2));
  heap_.glue_count = 0;
  order_fall_ = max_order_;
}

// Variant I: a list shrunk to its symbols' count, frequencies halved when
// `scale` is 1, flags recomputed.
template <Variant V>
void Model<V>::refresh(Context* c, unsigned old_nu, unsigned scale) {
  unsigned i = c->num_stats;
  c->stats = heap_.shrink_units(c->stats, old_nu, (i + 2) >> 1);
  State* s = stats(c);
  unsigned flags = (c->flags & (0x10 + 0x04 * scale)) + high_flag(s->symbol);
  unsigned esc_freq = c->summ_freq - s->freq;
  s->freq = static_cast<std::uint8_t>((s->freq + scale) >> scale);
  unsigned sum_freq = s->freq;
  do {
    esc_freq -= (++s)->freq;
    s->freq = static_cast<std::uint8_t>((s->freq + scale) >> scale);
    sum_freq += s->freq;
    flags |= high_flag(s->symbol);
  } while (--i);
  c->summ_freq = static_cast<std::uint16_t>(sum_freq + ((esc_freq + scale) >> scale));
  c->flags = static_cast<std::uint8_t>(flags);
}

// Variant I: drops from the context tree under `c` (at `order`) every symbol
// whose successor is only a text position, and contexts left without
// symbols; returns c, or 0 when c itself went.
template <Variant V>
std::uint32_t Model<V>::cut_off(Context* c, unsigned order) {
  if (c->num_stats == 0) {
    State* s = one_state(c);
    if (s->successor() >= heap_.units_start) {
      if (order < max_order_)
        s->set_successor(cut_off(ctx(s->successor()), order + 1));
      else
        s->set_successor(0);
      if (s->successor() != 0 || order <= 9) return ref(c);
    }
    heap_.special_free_unit(ref(c));
    return 0;
  }

  const unsigned nu = (c->num_stats + 2u) >> 1;
  c->stats = heap_.move_units_up(c->stats, nu);
  int last = c->num_stats;
  for (int k = last; k >= 0; --k) {
    State* s = stats(c) + k;
    if (s->successor() < heap_.units_start) {
      State* s2 = stats(c) + last--;
      s->set_successor(0);
      swap_states(s, s2);
    } else if (order < max_order_) {
      s->set_successor(cut_off(ctx(s->successor()), order + 1));
    } else {
      s->set_successor(0);
    }
  }

  if (last != c->num_stats && order != 0) {
    c->num_stats = static_cast<std::uint8_t>(last);
    State* s = stats(c);
    if (last < 0) {
      heap_.free_units(c->stats, nu);
      heap_.special_free_unit(ref(c));
      return 0;
    }
    if (last == 0) {
      c->flags = static_cast<std::uint8_t>((c->flags & 0x10) + high_flag(s->symbol));
      *one_state(c) = *s;
      heap_.free_units(ref(s), nu);
      one_state(c)->freq = static_cast<std::uint8_t>((one_state(c)->freq + 11u) >> 3);
    } else {
      refresh(c, nu, c->summ_freq > 16u * static_cast<unsigned>(last));
    }
  }
  return ref(c);
}

template <Variant V>
void Model<V>::rescale() {
  State* const first = stats(min_context_);
  unsigned esc_freq = min_context_->summ_freq, sum_freq = 0;
  State* s = halve_states(first, found_state_, symbols(min_context_), order_fall_ != 0, esc_freq, sum_freq);
  unsigned i = 0;

  if (s->freq == 0) {
    const unsigned num_stats = min_context_->num_stats;
    do {
      ++i;
    } while ((--s)->freq == 0);
    esc_freq += i;
    min_context_->num_stats = static_cast<decltype(min_context_->num_stats)>(num_stats - i);
    const unsigned n0 = (num_stats + 1 + kI) >> 1, n1 = (min_context_->num_stats + 1u + kI) >> 1;
    if (min_context_->num_stats == kBinary) {
      State tmp = *first;
      if constexpr (kI) {
        const unsigned f = esc_freq == 0 ? tmp.freq : (2u * tmp.freq + esc_freq - 1) / esc_freq;
        tmp.freq = static_cast<std::uint8_t>(std::min(f, kMaxFreq / 3));
        min_context_->flags = static_cast<std::uint8_t>((min_context_->flags & 0x10) + high_flag(tmp.symbol));
      } else {
        do {
          tmp.freq = static_cast<std::uint8_t>(tmp.freq - (tmp.freq >> 1));
          esc_freq >>= 1;
        } while (esc_freq > 1);
      }
      heap_.insert_node(ref(first), Heap<V>::index_of(n0));
      *(found_state_ = one_state(min_context_)) = tmp;
      return;
    }
    if (n0 != n1) min_context_->stats = heap_.shrink_units(ref(first), n0, n1);
    if constexpr (kI) {
      unsigned flags = min_context_->flags & ~0x08u;
      s = stats(min_context_);
      for (unsigned k = 0; k <= min_context_->num_stats; ++k) flags |= high_flag(s[k].symbol);
      min_context_->flags = static_cast<std::uint8_t>(flags);
    }
  }
  min_context_->summ_freq = static_cast<std::uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
  if constexpr (kI) min_context_->flags |= 0x04;
  found_state_ = stats(min_context_);
}

template <Variant V>
See* Model<V>::make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
  const unsigned ns = min_context_->num_stats;
  if (ns == kAllSymbols) {
    esc_freq = 1;
    return &dummy_see_;
  }
  const unsigned suffix_ns = ctx(min_context_->suffix)->num_stats;
  See* see;
  if constexpr (kI) {
    see = &see_[kTables.ns_to_index[ns + 2] - 3u]
               [(min_context_->summ_freq > 11 * (ns + 1)) + 2 * (2 * ns < suffix_ns + num_masked) + min_context_->flags];
  } else {
    const unsigned non_masked = ns - num_masked;
    see = &see_[kTables.ns_to_index[non_masked - 1]][(non_masked < suffix_ns - ns) +
                                                      2 * (min_context_->summ_freq < 11 * ns) +
                                                      4 * (num_masked > non_masked) + hi_bits_flag_];
  }
  esc_freq = see->take_mean();
  return see;
}

template <Variant V>
void Model<V>::next_context() {
  const std::uint32_t c = found_state_->successor();
  if (order_fall_ == 0 && (kI ? c >= heap_.units_start : c > heap_.text)) {
    min_context_ = max_context_ = ctx(c);
  } else {
    update_model();
    if constexpr (kI) min_context_ = max_context_;
  }
}

template <Variant V>
void Model<V>::update1() {
  State* s = found_state_;
  s->freq = static_cast<std::uint8_t>(s->freq + 4);
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  if (s[0].freq > s[-1].freq) {
    swap_states(&s[0], &s[-1]);
    found_state_ = --s;
    if (s->freq > kMaxFreq) rescale();
  }
  next_context();
}

template <Variant V>
void Model<V>::update1_0() {
  const unsigned twice = 2u * found_state_->freq;
  prev_success_ = kI ? twice >= min_context_->summ_freq : twice > min_context_->summ_freq;
  run_length_ += static_cast<std::int32_t>(prev_success_);
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + 4);
  if (found_state_->freq > kMaxFreq) rescale();
  next_context();
}

template <Variant V>
void Model<V>::update_bin() {
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + (found_state_->freq < (kI ? 196 : 128)));
  prev_success_ = 1;
  ++run_length_;
  next_context();
}

template <Variant V>
void Model<V>::update2() {
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + 4);
  if (found_state_->freq > kMaxFreq) rescale();
  run_length_ = init_rl_;
  update_model();
  if constexpr (kI) min_context_ = max_context_;
}

template <Variant V>
std::uint16_t& Model<V>::bin_summ() {
  const State* s = one_state(min_context_);
  const unsigned suffix_ns = ctx(min_context_->suffix)->num_stats;
  const unsigned run = (static_cast<std::uint32_t>(run_length_) >> 26) & 0x20;
  if constexpr (kI) {
    return bin_summ_[kTables.ns_to_index[s->freq - 1u]]
                    [kTables.ns_to_bin_index[suffix_ns] + prev_success_ + min_context_->flags + run];
  } else {
    hi_bits_flag_ = high_flag(found_state_->symbol);
    return bin_summ_[s->freq - 1u][prev_success_ + kTables.ns_to_bin_index[suffix_ns - 1] + hi_bits_flag_ +
                                   2 * high_flag(s->symbol) + run];
  }
}

template <Variant V>
int Model<V>::decode_symbol() {
  if (min_context_->num_stats != kBinary) {
    State* s = stats(min_context_);
    const std::uint32_t count = threshold(min_context_->summ_freq);
    std::uint32_t hi = s->freq;
    if (count < hi) {
      decode(0, s->freq);
      found_state_ = s;
      __builtin_prefetch(heap_.ptr(s->successor()));
      const std::uint8_t symbol = s->symbol;
      update1_0();
      return symbol;
    }
    prev_success_ = 0;
    for (unsigned i = symbols(min_context_) - 1; i > 0; --i) {
      if ((hi += (++s)->freq) > count) {
        decode(hi - s->freq, s->freq);
        found_state_ = s;
        __builtin_prefetch(heap_.ptr(s->successor()));
        const std::uint8_t symbol = s->symbol;
        update1();
        return symbol;
      }
    }
    if (count >= min_context_->summ_freq) return -2;
    if constexpr (!kI) hi_bits_flag_ = high_flag(found_state_->symbol);
    decode(hi, min_context_->summ_freq - hi);
    mask_.start(stats(min_context_), symbols(min_context_));
  } else {
    std::uint16_t& prob = bin_summ();
    if (decode_bit(prob) == 0) {
      prob = prob_after_hit(prob);
      found_state_ = one_state(min_context_);
      __builtin_prefetch(heap_.ptr(found_state_->successor()));
      const std::uint8_t symbol = found_state_->symbol;
      update_bin();
      return symbol;
    }
    prob = prob_after_miss(prob);
    init_esc_ = kExpEscape[prob >> 10];
    mask_.start(one_state(min_context_), 1);
    prev_success_ = 0;
  }
  for (;;) {
    const unsigned num_masked = min_context_->num_stats;
    do {
      ++order_fall_;
      if (min_context_->suffix == 0) return -1;
      min_context_ = ctx(min_context_->suffix);
    } while (min_context_->num_stats == num_masked);

    State* const first = stats(min_context_);
    const unsigned n = symbols(min_context_);
    std::uint32_t hi = mask_.sum(first, n);
    std::uint32_t freq_sum;
    See* see = make_esc_freq(num_masked, freq_sum);
    freq_sum += hi;
    const std::uint32_t count = threshold(freq_sum);
    if (count < hi) {
      State* s = mask_.pick(first, count, hi);
      decode(hi - s->freq, s->freq);
      see->update();
      found_state_ = s;
      __builtin_prefetch(heap_.ptr(s->successor()));
      const std::uint8_t symbol = s->symbol;
      update2();
      return symbol;
    }
    if (count >= freq_sum) return -2;
    decode(hi, freq_sum - hi);
    see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
    mask_.rule_out(first, n);
  }
}

}  // namespace pz::codec::ppmd
