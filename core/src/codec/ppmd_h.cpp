#include "codec/ppmd_h.hpp"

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

constexpr unsigned kMinOrder = 2, kMaxOrder = 64;
constexpr std::uint32_t kTop = 1u << 24;

// A context: its symbol count, the sum of their frequencies plus the escape
// frequency, its symbol list and its suffix (the context one symbol shorter).
// A context with one symbol keeps that symbol in place of the sum and list.
PZ_PPMD_RECORD Context {
  std::uint16_t num_stats;
  std::uint16_t summ_freq;
  std::uint32_t stats;
  std::uint32_t suffix;
};
static_assert(sizeof(Context) == kUnitSize);

struct Tables {
  std::array<std::uint8_t, 256> ns_to_index{};       // symbol count - 1 -> SEE row
  std::array<std::uint8_t, 256> ns_to_bin_index{};   // suffix symbol count - 1 -> binary column
  std::array<std::uint8_t, 256> high_bits_flag{};    // symbol -> 8 for 0x40 and above

  constexpr Tables() {
    ns_to_bin_index[0] = 0;
    ns_to_bin_index[1] = 2;
    for (unsigned i = 2; i < 11; ++i) ns_to_bin_index[i] = 4;
    for (unsigned i = 11; i < 256; ++i) ns_to_bin_index[i] = 6;
    unsigned i = 0;
    for (; i < 3; ++i) ns_to_index[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, k = 1; i < 256; ++i) {
      ns_to_index[i] = static_cast<std::uint8_t>(m);
      if (--k == 0) k = ++m - 2;
    }
    for (unsigned s = 0x40; s < 256; ++s) high_bits_flag[s] = 8;
  }
};
constexpr Tables kTables{};
static_assert(kTables.ns_to_index[255] < 25);

class Model {
 public:
  Model(ByteInput& input, ModelMemory memory, unsigned max_order)
      : memory_(std::move(memory)), in_(input), max_order_(max_order) {
    heap_.attach(memory_);
    dummy_see_ = {0, kPeriodBits, 64};
    restart();
  }

  // The first five bytes: a zero, then the code. False when they cannot be
  // the start of a stream.
  bool start_decoder() {
    code_ = 0;
    range_ = 0xFFFFFFFF;
    if (in_.next() != 0) return false;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.next();
    return code_ < 0xFFFFFFFF;
  }
  // A stream that was decoded to its end leaves a code of 0.
  bool finished_cleanly() const { return code_ == 0; }

  // The next symbol; -1 at the stream's end mark, -2 for damaged data.
  int decode_symbol();

 private:
  Context* ctx(std::uint32_t off) const { return static_cast<Context*>(heap_.ptr(off)); }
  State* stats(const Context* c) const { return static_cast<State*>(heap_.ptr(c->stats)); }
  static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }
  std::uint32_t ref(const void* p) const { return heap_.ref(p); }

  // ---- range decoder ----
  std::uint32_t threshold(std::uint32_t total) { return code_ / (range_ /= total); }
  void normalize() {
    while (range_ < kTop) {
      code_ = (code_ << 8) | in_.next();
      range_ <<= 8;
    }
  }
  void decode(std::uint32_t start, std::uint32_t size) {
    code_ -= start * range_;
    range_ *= size;
    normalize();
  }
  unsigned decode_bit(std::uint32_t size0) {
    const std::uint32_t bound = (range_ >> 14) * size0;
    if (code_ < bound) {
      range_ = bound;
      normalize();
      return 0;
    }
    code_ -= bound;
    range_ -= bound;
    normalize();
    return 1;
  }

  // ---- model ----
  void restart();
  Context* create_successors(bool skip);
  void update_model();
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
  Heap<Variant::H> heap_;
  std::uint32_t range_ = 0, code_ = 0;

  Context* min_context_ = nullptr;
  Context* max_context_ = nullptr;
  State* found_state_ = nullptr;
  unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, hi_bits_flag_ = 0;
  std::int32_t run_length_ = 0, init_rl_ = 0;

  SymbolMask mask_;
  See dummy_see_{};
  std::array<std::array<See, 16>, 25> see_{};
  std::array<std::array<std::uint16_t, 64>, 128> bin_summ_{};
};

void Model::restart() {
  heap_.reset();
  order_fall_ = max_order_;
  run_length_ = init_rl_ = -static_cast<std::int32_t>(std::min(max_order_, 12u)) - 1;
  prev_success_ = 0;

  heap_.hi_unit -= kUnitSize;
  min_context_ = max_context_ = ctx(heap_.hi_unit);
  min_context_->suffix = 0;
  min_context_->num_stats = 256;
  min_context_->summ_freq = 256 + 1;
  found_state_ = static_cast<State*>(heap_.ptr(heap_.lo_unit));
  min_context_->stats = heap_.lo_unit;
  heap_.lo_unit += Heap<Variant::H>::units_bytes(256 / 2);
  for (unsigned i = 0; i < 256; ++i) {
    State& s = found_state_[i];
    s.symbol = static_cast<std::uint8_t>(i);
    s.freq = 1;
    s.set_successor(0);
  }

  for (unsigned i = 0; i < 128; ++i)
    for (unsigned k = 0; k < 8; ++k) {
      const auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = v;
    }
  for (unsigned i = 0; i < 25; ++i)
    for (See& s : see_[i]) {
      s.shift = kPeriodBits - 4;
      s.summ = static_cast<std::uint16_t>((5 * i + 10) << s.shift);
      s.count = 4;
    }
}

Context* Model::create_successors(bool skip) {
  Context* c = min_context_;
  const std::uint32_t up_branch = found_state_->successor();
  std::array<State*, kMaxOrder + 1> ps;
  unsigned num = 0;
  if (!skip) ps[num++] = found_state_;
  while (c->suffix != 0) {
    c = ctx(c->suffix);
    State* s;
    if (c->num_stats != 1) {
      for (s = stats(c); s->symbol != found_state_->symbol; ++s) {
      }
    } else {
      s = one_state(c);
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
  if (c->num_stats == 1) {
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
      f = s0 == 0 ? 0 : (2 * cf + 3 * s0 - 1) / (2 * s0);
    up.freq = static_cast<std::uint8_t>(1 + f);
  }

  do {
    const std::uint32_t c1 = heap_.alloc_context();
    if (c1 == 0) return nullptr;
    Context* child = ctx(c1);
    child->num_stats = 1;
    *one_state(child) = up;
    child->suffix = ref(c);
    ps[--num]->set_successor(c1);
    c = child;
  } while (num != 0);
  return c;
}

void Model::update_model() {
  std::uint32_t f_successor = found_state_->successor();
  const unsigned f_freq = found_state_->freq;
  const std::uint8_t f_symbol = found_state_->symbol;

  if (f_freq < kMaxFreq / 4 && min_context_->suffix != 0) {
    Context* c = ctx(min_context_->suffix);
    if (c->num_stats == 1) {
      State* s = one_state(c);
      if (s->freq < 32) ++s->freq;
    } else {
      State* s = stats(c);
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

  if (order_fall_ == 0) {
    min_context_ = max_context_ = create_successors(true);
    if (min_context_ == nullptr) {
      restart();
      return;
    }
    found_state_->set_successor(ref(min_context_));
    return;
  }

  heap_.base[heap_.text++] = f_symbol;
  std::uint32_t successor = heap_.text;
  if (heap_.text >= heap_.units_start) {
    restart();
    return;
  }

  if (f_successor != 0) {
    if (f_successor <= successor) {
      Context* cs = create_successors(false);
      if (cs == nullptr) {
        restart();
        return;
      }
      f_successor = ref(cs);
    }
    if (--order_fall_ == 0) {
      successor = f_successor;
      heap_.text -= (max_context_ != min_context_);
    }
  } else {
    found_state_->set_successor(successor);
    f_successor = ref(min_context_);
  }

  const unsigned ns = min_context_->num_stats;
  const std::uint32_t s0 = min_context_->summ_freq - ns - (f_freq - 1);

  for (Context* c = max_context_; c != min_context_; c = ctx(c->suffix)) {
    const unsigned ns1 = c->num_stats;
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        const std::uint32_t grown = heap_.grow_by_one_unit(c->stats, ns1 >> 1);
        if (grown == 0) {
          restart();
          return;
        }
        c->stats = grown;
      }
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                                2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
    } else {
      const std::uint32_t list = heap_.alloc_units(0);
      if (list == 0) {
        restart();
        return;
      }
      State* s = static_cast<State*>(heap_.ptr(list));
      *s = *one_state(c);
      c->stats = list;
      if (s->freq < kMaxFreq / 4 - 1)
        s->freq = static_cast<std::uint8_t>(s->freq << 1);
      else
        s->freq = kMaxFreq - 4;
      c->summ_freq = static_cast<std::uint16_t>(s->freq + init_esc_ + (ns > 3));
    }
    std::uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
    const std::uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
    }
    State* s = stats(c) + ns1;
    s->set_successor(successor);
    s->symbol = f_symbol;
    s->freq = static_cast<std::uint8_t>(cf);
    c->num_stats = static_cast<std::uint16_t>(ns1 + 1);
  }
  max_context_ = min_context_ = ctx(f_successor);
}

void Model::rescale() {
  State* const first = stats(min_context_);
  unsigned esc_freq = min_context_->summ_freq, sum_freq = 0;
  State* s = halve_states(first, found_state_, min_context_->num_stats, order_fall_ != 0, esc_freq, sum_freq);
  unsigned i = 0;

  if (s->freq == 0) {
    const unsigned num_stats = min_context_->num_stats;
    do {
      ++i;
    } while ((--s)->freq == 0);
    esc_freq += i;
    min_context_->num_stats = static_cast<std::uint16_t>(num_stats - i);
    if (min_context_->num_stats == 1) {
      State tmp = *first;
      do {
        tmp.freq = static_cast<std::uint8_t>(tmp.freq - (tmp.freq >> 1));
        esc_freq >>= 1;
      } while (esc_freq > 1);
      heap_.insert_node(ref(first), Heap<Variant::H>::index_of((num_stats + 1) >> 1));
      *(found_state_ = one_state(min_context_)) = tmp;
      return;
    }
    const unsigned n0 = (num_stats + 1) >> 1, n1 = (min_context_->num_stats + 1u) >> 1;
    if (n0 != n1) min_context_->stats = heap_.shrink_units(ref(first), n0, n1);
  }
  min_context_->summ_freq = static_cast<std::uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
  found_state_ = stats(min_context_);
}

See* Model::make_esc_freq(unsigned num_masked, std::uint32_t& esc_freq) {
  const unsigned ns = min_context_->num_stats;
  if (ns == 256) {
    esc_freq = 1;
    return &dummy_see_;
  }
  const unsigned non_masked = ns - num_masked;
  const unsigned suffix_ns = ctx(min_context_->suffix)->num_stats;
  See* see = &see_[kTables.ns_to_index[non_masked - 1]][(non_masked < suffix_ns - ns) +
                                                         2 * (min_context_->summ_freq < 11 * ns) +
                                                         4 * (num_masked > non_masked) + hi_bits_flag_];
  esc_freq = see->take_mean();
  return see;
}

void Model::next_context() {
  const std::uint32_t c = found_state_->successor();
  if (order_fall_ == 0 && c > heap_.text)
    min_context_ = max_context_ = ctx(c);
  else
    update_model();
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
  prev_success_ = 2u * found_state_->freq > min_context_->summ_freq;
  run_length_ += static_cast<std::int32_t>(prev_success_);
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + 4);
  if (found_state_->freq > kMaxFreq) rescale();
  next_context();
}

void Model::update_bin() {
  found_state_->freq = static_cast<std::uint8_t>(found_state_->freq + (found_state_->freq < 128));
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
}

std::uint16_t& Model::bin_summ() {
  const State* s = one_state(min_context_);
  hi_bits_flag_ = kTables.high_bits_flag[found_state_->symbol];
  const unsigned column = prev_success_ + kTables.ns_to_bin_index[ctx(min_context_->suffix)->num_stats - 1u] +
                          hi_bits_flag_ + 2 * kTables.high_bits_flag[s->symbol] +
                          ((static_cast<std::uint32_t>(run_length_) >> 26) & 0x20);
  return bin_summ_[s->freq - 1u][column];
}

int Model::decode_symbol() {
  if (min_context_->num_stats != 1) {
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
    unsigned i = min_context_->num_stats - 1u;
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
    hi_bits_flag_ = kTables.high_bits_flag[found_state_->symbol];
    decode(hi, min_context_->summ_freq - hi);
    mask_.start(stats(min_context_), min_context_->num_stats);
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

}  // namespace

io::Result<PpmdHProps> ppmd_h_props(std::span<const std::uint8_t> props) {
  if (props.size() < 5) return io::fail(io::ErrorKind::InvalidData, "PPMd properties are too short");
  PpmdHProps p;
  p.order = props[0];
  p.memory = static_cast<std::uint32_t>(props[1]) | static_cast<std::uint32_t>(props[2]) << 8 |
             static_cast<std::uint32_t>(props[3]) << 16 | static_cast<std::uint32_t>(props[4]) << 24;
  if (p.order < kMinOrder || p.order > kMaxOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(p.order));
  return p;
}

io::Result<io::ReaderBox> ppmd_h_decoder(io::ReaderBox input, const PpmdHProps& props, std::uint64_t size) {
  if (props.order < kMinOrder || props.order > kMaxOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(props.order));
  auto memory = ModelMemory::allocate(props.memory);
  if (!memory) return io::fail(memory.error());
  return std::make_unique<SymbolStream<Model>>(std::move(input), size, true, std::move(*memory), props.order);
}

io::Status ppmd_h_decode(std::span<const std::uint8_t> packed, const PpmdHProps& props, std::span<std::uint8_t> out) {
  auto d = ppmd_h_decoder(std::make_unique<io::MemReader>(std::vector<std::uint8_t>(packed.begin(), packed.end())),
                          props, out.size());
  if (!d) return io::fail(d.error());
  return decode_all(**d, out);
}

}  // namespace pz::codec
