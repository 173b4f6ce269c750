#include "sevenz/bcj2.hpp"

#include <algorithm>
#include <optional>

#include "codec/input_buffer.hpp"

namespace pz::sevenz {

namespace {

constexpr std::size_t kMainBuffer = 256 * 1024;
constexpr std::size_t kSideBuffer = 16 * 1024;

// Range decoder of 11-bit probabilities adapting by 1/32.
constexpr std::uint32_t kTop = 1u << 24;
constexpr unsigned kProbBits = 11;
constexpr std::uint16_t kProbInit = 1u << (kProbBits - 1);
constexpr unsigned kMoveBits = 5;

io::Error ends_early(const char* stream) {
  return io::Error(io::ErrorKind::UnexpectedEof, std::string("BCJ2: the ") + stream + " stream ends early");
}

// An E8 (CALL), E9 (JMP) or a 0F 80..8F (Jcc) opcode, given the byte before.
bool is_branch(std::uint8_t prev, std::uint8_t b) { return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80); }

class Bcj2Decoder final : public io::Reader {
 public:
  Bcj2Decoder(std::array<io::ReaderBox, 4> in, std::uint64_t size)
      : main_(std::move(in[0]), kMainBuffer),
        call_(std::move(in[1]), kSideBuffer),
        jump_(std::move(in[2]), kSideBuffer),
        rc_(std::move(in[3]), kSideBuffer),
        remaining_(size) {
    probs_.fill(kProbInit);
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (failed_) return io::fail(*failed_);
    std::size_t n = 0;
    // What was decoded before a failure is handed out first, so that the
    // error comes at the same place whatever the size of the reads.
    auto failed = [&](io::Error e) -> io::Result<std::size_t> {
      if (!e.is_os_interrupt()) failed_ = e;
      if (n > 0) return n;
      return io::fail(std::move(e));
    };
    while (n < out.size() && pending_pos_ < pending_len_) out[n++] = pending_[pending_pos_++];
    while (n < out.size() && remaining_ > 0) {
      if (branch_pending_) {
        auto ok = convert_branch();
        if (!ok) return failed(ok.error());
        while (n < out.size() && pending_pos_ < pending_len_) out[n++] = pending_[pending_pos_++];
        continue;
      }
      auto more = main_.fill();
      if (!more) return failed(more.error());
      if (!*more) return failed(ends_early("main"));
      // Copy plain bytes up to and including the next branch opcode.
      const std::uint8_t* src = main_.data();
      const std::size_t limit = static_cast<std::size_t>(
          std::min<std::uint64_t>({main_.available(), out.size() - n, remaining_}));
      std::size_t i = 0;
      while (i < limit) {
        const std::uint8_t b = src[i++];
        out[n++] = b;
        if (is_branch(prev_, b)) {
          branch_pending_ = true;
          opcode_ = b;
          break;
        }
        prev_ = b;
      }
      main_.consume(i);
      remaining_ -= i;
      produced_ += i;
      // A branch opcode that ends the output has no target after it.
      if (remaining_ == 0) branch_pending_ = false;
    }
    return n;
  }

 private:
  io::Result<std::uint8_t> next_byte(codec::InputBuffer& in, const char* stream) {
    auto more = in.fill();
    if (!more) return io::fail(more.error());
    if (!*more) return io::fail(ends_early(stream));
    const std::uint8_t b = *in.data();
    in.consume(1);
    return b;
  }

  io::Result<bool> decode_bit(std::uint16_t& prob) {
    if (!rc_started_) {
      for (int i = 0; i < 5; ++i) {
        auto b = next_byte(rc_, "range coder");
        if (!b) return io::fail(b.error());
        code_ = (code_ << 8) | *b;
      }
      rc_started_ = true;
    }
    if (range_ < kTop) {
      auto b = next_byte(rc_, "range coder");
      if (!b) return io::fail(b.error());
      range_ <<= 8;
      code_ = (code_ << 8) | *b;
    }
    const std::uint32_t bound = (range_ >> kProbBits) * prob;
    if (code_ < bound) {
      range_ = bound;
      prob = static_cast<std::uint16_t>(prob + (((1u << kProbBits) - prob) >> kMoveBits));
      return false;
    }
    range_ -= bound;
    code_ -= bound;
    prob = static_cast<std::uint16_t>(prob - (prob >> kMoveBits));
    return true;
  }

  // The opcode just copied: its bit says whether a 4-byte target follows in
  // the call or jump stream, stored absolute and big-endian.
  io::Status convert_branch() {
    branch_pending_ = false;
    std::uint16_t& prob = opcode_ == 0xE8 ? probs_[prev_] : opcode_ == 0xE9 ? probs_[256] : probs_[257];
    auto converted = decode_bit(prob);
    if (!converted) return io::fail(converted.error());
    if (!*converted) {
      prev_ = opcode_;
      return {};
    }
    codec::InputBuffer& side = opcode_ == 0xE8 ? call_ : jump_;
    std::uint32_t target = 0;
    for (int i = 0; i < 4; ++i) {
      auto b = next_byte(side, opcode_ == 0xE8 ? "call" : "jump");
      if (!b) return io::fail(b.error());
      target = (target << 8) | *b;
    }
    const auto relative = static_cast<std::uint32_t>(target - static_cast<std::uint32_t>(produced_ + 4));
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(4, remaining_));
    for (int i = 0; i < 4; ++i) pending_[i] = static_cast<std::uint8_t>(relative >> (8 * i));
    pending_pos_ = 0;
    pending_len_ = take;
    remaining_ -= take;
    produced_ += 4;
    prev_ = static_cast<std::uint8_t>(relative >> 24);
    return {};
  }

  codec::InputBuffer main_, call_, jump_, rc_;
  std::uint64_t remaining_;      // output bytes still to come
  std::uint64_t produced_ = 0;   // output position, for the relative targets
  std::array<std::uint16_t, 258> probs_{};
  std::uint32_t range_ = 0xFFFFFFFF, code_ = 0;
  bool rc_started_ = false;
  std::uint8_t prev_ = 0, opcode_ = 0;
  bool branch_pending_ = false;
  std::array<std::uint8_t, 4> pending_{};
  std::size_t pending_pos_ = 0, pending_len_ = 0;
  std::optional<io::Error> failed_;  // the error that ends the output
};

}  // namespace

io::ReaderBox bcj2_decoder(std::array<io::ReaderBox, 4> inputs, std::uint64_t size) {
  return std::make_unique<Bcj2Decoder>(std::move(inputs), size);
}

}  // namespace pz::sevenz
