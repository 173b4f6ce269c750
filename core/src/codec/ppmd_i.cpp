#include "codec/ppmd_i.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "codec/ppmd_common.hpp"
#include "codec/ppmd_heap.hpp"
#include "codec/ppmd_memory.hpp"
#include "codec/ppmd_stream.hpp"

namespace pz::codec {

namespace {

using namespace ppmd;

constexpr unsigned kMinOrder = 2, kMaxOrder = 16;
constexpr std::uint32_t kTop = 1u << 24, kBot = 1u << 15;

// A context: its symbol count less one, flags (0x04 rescaled, 0x08 holds a
// symbol from 0x40 up, 0x10 was entered by such a symbol), the sum of the
// frequencies plus the escape frequency, the symbol list and the suffix. A
// context with one symbol keeps it in place of the sum and list.
PZ_PPMD_RECORD Context {
  std::uint8_t num_stats;
  std::uint8_t flags;
  std::uint16_t summ_freq;
  std::uint32_t stats;
  std::uint32_t suffix;
};
static_assert(sizeof(Context) == kUnitSize);

struct Tables {
  std::array<std::uint8_t, 256> ns_to_bin_index{};
  std::array<std::uint8_t, 260> ns_to_index{};

  constexpr Tables() {
    ns_to_bin_index[0] = 0;
    ns_to_bin_index[1] = 2;
    for (unsigned i = 2; i < 11; ++i) ns_to_bin_index[i] = 4;
    for (unsigned i = 11; i < 256; ++i) ns_to_bin_index[i] = 6;
    unsigned i = 0;
    for (; i < 5; ++i) ns_to_index[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, k = 1; i < 260; ++i) {
      ns_to_index[i] = static_cast<std::uint8_t>(m);
      if (--k == 0) k = ++m - 4;
    }
  }
};
constexpr Tables kTables{};
static_assert(kTables.ns_to_index[195] < 25 && kTables.ns_to_index[257] - 3 < 24);

inline std::uint8_t high_flag(std::uint8_t symbol) { return symbol >= 0x40 ? 0x08 : 0; }

class Model {
 public:
  Model(ByteInput& input, ModelMemory memory, unsigned max_order, PpmdRestore restore)
      : memory_(std::move(memory)), in_(input), max_order_(max_order), restore_(restore) {
    heap_.attach(memory_);
    dummy_see_ = {0, kPeriodBits, 64};
    restart();
  }

  bool start_decoder() {
    low_ = 0;
    range_ = 0xFFFFFFFF;
    code_ = 0;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.next();
    return code_ < 0xFFFFFFFF;
  }
  bool finished_cleanly() const { return code_ == 0; }

  int decode_symbol();

 private:
  Context* ctx(std::uint32_t off) const { return static_cast<Context*>(heap_.ptr(off)); }
  State* stats(const Context* c) const { return static_cast<State*>(heap_.ptr(c->stats)); }
  static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }
  std::uint32_t ref(const void* p) const { return heap_.ref(p); }

  // ---- carry-less range decoder; code_ is kept relative to low_ ----
  std::uint32_t threshold(std::uint32_t total) { return code_ / (range_ /= total); }
  void decode(std::uint32_t start, std::uint32_t size) {
    start *= range_;
    low_ += start;
    code_ -= start;
    range_ *= size;
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) break;
        range_ = (0 - low_) & (kBot - 1);
      }
      code_ = (code_ << 8) | in_.next();
      range_ <<= 8;
      low_ <<= 8;
    }
  }

  // ---- model ----
  void restart();
  Context* create_successors(bool skip, State* s1, Context* c);
  Context* reduce_order(State* s1, Context* c);
  void update_model();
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

  ModelMemory memory_;
  ByteInput& in_;
  Heap<Variant::I> heap_;
  std::uint32_t range_ = 0, code_ = 0, low_ = 0;

  Context* min_context_ = nullptr;
  Context* max_context_ = nullptr;
  State* found_state_ = nullptr;
  unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0;
  PpmdRestore restore_;
  std::int32_t run_length_ = 0, init_rl_ = 0;

  SymbolMask mask_;
  See dummy_see_{};
  std::array<std::array<See, 32>, 24> see_{};
  std::array<std::array<std::uint16_t, 64>, 25> bin_summ_{};
};

void Model::restart() {
  heap_.reset();
  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<std::int32_t>(std::min(max_order_, 12u)) - 1;
  prev_success_ = 0;

  heap_.hi_unit -= kUnitSize;
  min_context_ = max_context_ = ctx(heap_.hi_unit);
  min_context_->suffix = 0;
  min_context_->num_stats = 255;
  min_context_->flags = 0;
  min_context_->summ_freq = 256 + 1;
  found_state_ = static_cast<State*>(heap_.ptr(heap_.lo_unit));
  min_context_->stats = heap_.lo_unit;
  heap_.lo_unit += Heap<Variant::I>::units_bytes(256 / 2);
  for (unsigned i = 0; i < 256; ++i) {
    State& s = found_state_[i];
    s.symbol = static_cast<std::uint8_t>(i);
    s.freq = 1;
    s.set_successor(0);
  }

  for (unsigned i = 0, m = 0; m < 25; ++m) {
    while (kTables.ns_to_index[i] == m) ++i;
    for (unsigned k = 0; k < 8; ++k) {
      const auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
      for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = v;
    }
  }
  for (unsigned i = 0, m = 0; m < 24; ++m) {
    while (kTables.ns_to_index[i + 3] == m + 3) ++i;
    for (See& s : see_[m]) {
      s.shift = kPeriodBits - 4;
      s.summ = static_cast<std::uint16_t>((2 * i + 5) << s.shift);
      s.count = 7;
    }
  }
}

void Model::refresh(Context* c, unsigned old_nu, unsigned scale) {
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

std::uint32_t Model::cut_off(Context* c, unsigned order) {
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

void Model::restore_model(Context* c1) {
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

  if (restore_ == PpmdRestore::Restart || heap_.used_memory() < (heap_.size >> 1)) {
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

Context* Model::create_successors(bool skip, State* s1, Context* c) {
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
    } else if (c->num_stats != 0) {
      for (s = stats(c); s->symbol != f_symbol; ++s) {
      }
      if (s->freq < kMaxFreq - 9) {
        ++s->freq;
        ++c->summ_freq;
      }
    } else {
      s = one_state(c);
      s->freq = static_cast<std::uint8_t>(s->freq + ((ctx(c->suffix)->num_stats == 0) & (s->freq < 24)));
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
  const auto flags = static_cast<std::uint8_t>((f_symbol >= 0x40 ? 0x10 : 0) + high_flag(up.symbol));
  if (c->num_stats == 0) {
    up.freq = one_state(c)->freq;
  } else {
    State* s = stats(c);
    while (s->symbol != up.symbol) ++s;
    const std::uint32_t cf = s->freq - 1u;
    const std::uint32_t s0 = c->summ_freq - c->num_stats - cf;
    std::uint32_t f;
    if (2 * cf <= s0)
      f = 5 * cf > s0;
    else
      f = s0 == 0 ? 0 : (cf + 2 * s0 - 3) / s0;
    up.freq = static_cast<std::uint8_t>(1 + f);
  }

  while (num != 0) {
    const std::uint32_t c1 = heap_.alloc_context();
    if (c1 == 0) return nullptr;
    Context* child = ctx(c1);
    child->num_stats = 0;
    child->flags = flags;
    *one_state(child) = up;
    child->suffix = ref(c);
    ps[--num]->set_successor(c1);
    c = child;
  }
  return c;
}

Context* Model::reduce_order(State* s1, Context* c) {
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
      if (c->num_stats != 0) {
        s = stats(c);
        while (s->symbol != f_symbol) ++s;
        if (s->freq < kMaxFreq - 9) {
          s->freq = static_cast<std::uint8_t>(s->freq + 2);
          c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 2);
        }
      } else {
        s = one_state(c);
        s->freq = static_cast<std::uint8_t>(s->freq + (s->freq < 32));
      }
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

void Model::update_model() {
  std::uint32_t f_successor = found_state_->successor();
  const unsigned f_freq = found_state_->freq;
  const std::uint8_t f_symbol = found_state_->symbol;
  State* s = nullptr;

  if (f_freq < kMaxFreq / 4 && min_context_->suffix != 0) {
    Context* c = ctx(min_context_->suffix);
    if (c->num_stats == 0) {
      s = one_state(c);
      if (s->freq < 32) ++s->freq;
    } else {
      s = stats(c);
      if (s->symbol != f_symbol) {
        do {
          ++s;
        } while (s->symbol != f_symbol);
        if (s[0].freq >= s[-1].freq) {
          swap_states(&s[0], &s[-1]);
          --s;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq = static_cast<std::uint8_t>(s->freq + 2);
        c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 2);
      }
    }
  }

  Context* c = max_context_;
  if (order_fall_ == 0 && f_successor != 0) {
    Context* cs = create_successors(true, s, min_context_);
    if (cs == nullptr) {
      found_state_->set_successor(0);
      restore_model(c);
    } else {
      found_state_->set_successor(ref(cs));
      max_context_ = cs;
    }
    return;
  }

  heap_.base[heap_.text++] = f_symbol;
  std::uint32_t successor = heap_.text;
  if (heap_.text >= heap_.units_start) {
    restore_model(c);
    return;
  }

  if (f_successor == 0) {
    Context* cs = reduce_order(s, min_context_);
    if (cs == nullptr) {
      restore_model(c);
      return;
    }
    f_successor = ref(cs);
  } else if (f_successor < heap_.units_start) {
    Context* cs = create_successors(false, s, min_context_);
    if (cs == nullptr) {
      restore_model(c);
      return;
    }
    f_successor = ref(cs);
  }

  if (--order_fall_ == 0) {
    successor = f_successor;
    heap_.text -= (max_context_ != min_context_);
  }

  const unsigned ns = min_context_->num_stats;
  const std::uint32_t s0 = min_context_->summ_freq - ns - f_freq;
  const std::uint8_t flag = high_flag(f_symbol);

  for (; c != min_context_; c = ctx(c->suffix)) {
    const unsigned ns1 = c->num_stats;
    if (ns1 != 0) {
      if ((ns1 & 1) != 0) {
        const std::uint32_t grown = heap_.grow_by_one_unit(c->stats, (ns1 + 1) >> 1);
        if (grown == 0) {
          restore_model(c);
          return;
        }
        c->stats = grown;
      }
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (3 * ns1 + 1 < ns));
    } else {
      const std::uint32_t list = heap_.alloc_units(0);
      if (list == 0) {
        restore_model(c);
        return;
      }
      State* s2 = static_cast<State*>(heap_.ptr(list));
      *s2 = *one_state(c);
      c->stats = list;
      if (s2->freq < kMaxFreq / 4 - 1)
        s2->freq = static_cast<std::uint8_t>(s2->freq << 1);
      else
        s2->freq = kMaxFreq - 4;
      c->summ_freq = static_cast<std::uint16_t>(s2->freq + init_esc_ + (ns > 2));
    }
    std::uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
    const std::uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 4);
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
    }
    State* s2 = stats(c) + ns1 + 1;
    s2->set_successor(successor);
    s2->symbol = f_symbol;
    s2->freq = static_cast<std::uint8_t>(cf);
    c->flags |= flag;
    c->num_stats = static_cast<std::uint8_t>(ns1 + 1);
  }
  max_context_ = min_context_ = ctx(f_successor);
}

void Model::rescale() {
  State* const first = stats(min_context_);
  unsigned esc_freq = min_context_->summ_freq, sum_freq = 0;
  State* s = halve_states(first, found_state_, min_context_->num_stats + 1u, order_fall_ != 0, esc_freq, sum_freq);
  unsigned i = 0;

  if (s->freq == 0) {
    const unsigned num_stats = min_context_->num_stats;
    do {
      ++i;
    } while ((--s)->freq == 0);
    esc_freq += i;
    min_context_->num_stats = static_cast<std::uint8_t>(num_stats - i);
    if (min_context_->num_stats == 0) {
      State tmp = *first;
      unsigned f = esc_freq == 0 ? tmp.freq : (2u * tmp.freq + esc_freq - 1) / esc_freq;
      tmp.freq = static_cast<std::uint8_t>(std::min(f, kMaxFreq / 3));
      heap_.insert_node(ref(first), Heap<Variant::I>::index_of((num_stats + 2) >> 1));
      min_context_->flags = static_cast<std::uint8_t>((min_context_->flags & 0x10) + high_flag(tmp.symbol));
      *(found_state_ = one_state(min_context_)) = tmp;
      return;
    }
    const unsigned n0 = (num_stats + 2) >> 1, n1 = (min_context_->num_stats + 2u) >> 1;
    if (n0 != n1) min_context_->stats = heap_.shrink_units(ref(first), n0, n1);
    unsigned flags = min_context_->flags & ~0x08u;
    s = stats(min_context_);
    flags |= high_flag(s->symbol);
    i = min_context_->num_stats;
    do {
      flags |= high_flag((++s)->symbol);
    } while (--i);
    min_context_->flags = static_cast<std::uint8_t>(flags);
  }
  min_context_->summ_freq = static_cast<std::uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
  min_context_->flags |= 0x04;
  found_state_ = stats(min_context_);
}

See* Model::make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
  const unsigned ns = min_context_->num_stats;
  if (ns == 0xFF) {
    esc_freq = 1;
    return &dummy_see_;
  }
  See* see = &see_[kTables.ns_to_index[ns + 2] - 3u]
                  [(min_context_->summ_freq > 11 * (ns + 1)) +
                   2 * (2 * ns < ctx(min_context_->suffix)->num_stats + num_masked) + min_context_->flags];
  esc_freq = see->take_mean();
  return see;
}

void Model::next_context() {
  const std::uint32_t c = found_state_->successor();
  if (order_fall_ == 0 && c >= heap_.units_start) {
    min_context_ = max_context_ = ctx(c);
  } else {
    update_model();
    min_context_ = max_context_;
  }
}

void Model::update1() {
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

void Model::update1_0() {
  prev_success_ = 2u * found_state_->freq >= min_context_->summ_freq;
  run_length_ += static_cast<std::int32_t>(prev_success_);
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + 4);
  if (found_state_->freq > kMaxFreq) rescale();
  next_context();
}

void Model::update_bin() {
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + (found_state_->freq < 196));
  prev_success_ = 1;
  ++run_length_;
  next_context();
}

void Model::update2() {
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + 4);
  if (found_state_->freq > kMaxFreq) rescale();
  run_length_ = init_rl_;
  update_model();
  min_context_ = max_context_;
}

std::uint16_t& Model::bin_summ() {
  const State* s = one_state(min_context_);
  const unsigned column = kTables.ns_to_bin_index[ctx(min_context_->suffix)->num_stats] + prev_success_ +
                          min_context_->flags + ((static_cast<std::uint32_t>(run_length_) >> 26) & 0x20);
  return bin_summ_[kTables.ns_to_index[s->freq - 1u]][column];
}

int Model::decode_symbol() {
  if (min_context_->num_stats != 0) {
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
    unsigned i = min_context_->num_stats;
    do {
      if ((hi += (++s)->freq) > count) {
        decode(hi - s->freq, s->freq);
        found_state_ = s;
        __builtin_prefetch(heap_.ptr(s->successor()));
        const std::uint8_t symbol = s->symbol;
        update1();
        return symbol;
      }
    } while (--i);
    if (count >= min_context_->summ_freq) return -2;
    decode(hi, min_context_->summ_freq - hi);
    mask_.start(stats(min_context_), min_context_->num_stats + 1u);
  } else {
    std::uint16_t& prob = bin_summ();
    if (code_ / (range_ >>= 14) < prob) {
      decode(0, prob);
      prob = prob_after_hit(prob);
      found_state_ = one_state(min_context_);
      __builtin_prefetch(heap_.ptr(found_state_->successor()));
      const std::uint8_t symbol = found_state_->symbol;
      update_bin();
      return symbol;
    }
    decode(prob, kBinScale - prob);
    prob = prob_after_miss(prob);
    init_esc_ = kExpEscape[prob >> 10];
    mask_.start(one_state(min_context_), 1);
    prev_success_ = 0;
  }
  for (;;) {
    std::array<State*, 256> ps;
    const unsigned num_masked = min_context_->num_stats;
    do {
      ++order_fall_;
      if (min_context_->suffix == 0) return -1;
      min_context_ = ctx(min_context_->suffix);
    } while (min_context_->num_stats == num_masked);

    const unsigned num = min_context_->num_stats - num_masked;
    std::uint32_t hi = mask_.collect(stats(min_context_), num, ps.data());

    std::uint32_t freq_sum;
    See* see = make_esc_freq(num_masked, freq_sum);
    freq_sum += hi;
    const std::uint32_t count = threshold(freq_sum);
    if (count < hi) {
      State* s = pick_state(ps.data(), count, hi);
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
    mask_.rule_out(ps.data(), num);
  }
}

// Reads the parameter word on the first read, then hands over to the model.
class ZipDecoder final : public io::Reader {
 public:
  ZipDecoder(io::ReaderBox stored, std::uint64_t size) : stored_(std::move(stored)), size_(size) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!inner_) {
      if (size_ == 0 || out.empty()) return 0;
      if (error_) return io::fail(*error_);
      std::uint8_t word[2];
      if (auto ok = io::read_exact(*stored_, word); !ok) {
        error_ = ok.error().kind == io::ErrorKind::UnexpectedEof
                     ? io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of PPMd data")
                     : ok.error();
        return io::fail(*error_);
      }
      auto props = ppmd_i_zip_props(static_cast<std::uint16_t>(word[0] | word[1] << 8));
      if (!props) return io::fail(*(error_ = props.error()));
      auto inner = ppmd_i_decoder(std::move(stored_), *props, size_);
      if (!inner) return io::fail(*(error_ = inner.error()));
      inner_ = std::move(*inner);
    }
    return inner_->read(out);
  }

 private:
  io::ReaderBox stored_;
  std::uint64_t size_;
  io::ReaderBox inner_;
  std::optional<io::Error> error_;
};

}  // namespace

io::Result<PpmdIProps> ppmd_i_zip_props(std::uint16_t word) {
  PpmdIProps p;
  p.order = (word & 0x0F) + 1u;
  p.memory = (((word >> 4) & 0xFFu) + 1u) << 20;
  const unsigned restore = word >> 12;
  if (p.order < kMinOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(p.order));
  if (restore > 1)
    return io::fail(io::ErrorKind::Unsupported,
                    "unsupported PPMd model restoration method " + std::to_string(restore));
  p.restore = static_cast<PpmdRestore>(restore);
  return p;
}

io::Result<io::ReaderBox> ppmd_i_decoder(io::ReaderBox input, const PpmdIProps& props, std::uint64_t size) {
  if (props.order < kMinOrder || props.order > kMaxOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(props.order));
  auto memory = ModelMemory::allocate(props.memory);
  if (!memory) return io::fail(memory.error());
  return std::make_unique<SymbolStream<Model>>(std::move(input), size, false, std::move(*memory), props.order,
                                               props.restore);
}

io::ReaderBox ppmd_zip_decoder(io::ReaderBox stored, std::uint64_t size) {
  return std::make_unique<ZipDecoder>(std::move(stored), size);
}

io::Status ppmd_zip_decode(std::span<const std::uint8_t> stored, std::span<std::uint8_t> out) {
  ZipDecoder d(std::make_unique<io::MemReader>(std::vector<std::uint8_t>(stored.begin(), stored.end())), out.size());
  return decode_all(d, out);
}

}  // namespace pz::codec
