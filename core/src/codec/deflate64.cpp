/*
 * Decodes a raw deflate or Deflate64 bit stream into a sliding window that read() copies out of.
 * decode() runs the block state machine (header, stored copy or Huffman codes) until new bytes
 * land in the window. HuffmanTable turns code lengths into one 15-bit lookup table. Bits come
 * least significant first through a 64-bit buffer that refill() tops up from the InputBuffer. A
 * match that does not fit in the window stays in match_left_ and resumes on the next call.
 */
#include "codec/deflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codec/input_buffer.hpp"

namespace pz::codec {

namespace {

constexpr int kMaxCodeBits = 15;
constexpr std::size_t kTableSize = std::size_t{1} << kMaxCodeBits;
constexpr std::size_t kHistory = 65536;         // largest distance of Deflate64
// The first kHistory bytes of the window hold the history kept after each slide; the rest takes
// new output.
constexpr std::size_t kWindow = kHistory * 4;   // history plus room for new output
constexpr std::size_t kInputBuffer = 65536;

// Plain deflate gives code 28 the fixed length 258; Deflate64 reads 16 extra bits for it instead,
// as decode_codes() does.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance codes 30 and 31 are Deflate64 only and reach 49153 + 16383 = 65536, the value of
// kHistory.
constexpr std::array<std::uint32_t, 32> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                     49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                     2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code as one lookup table indexed by the next 15 input
// bits (least significant first). An entry is symbol << 4 | code length; 0
// marks bit patterns that no code uses.
class HuffmanTable {
 public:
  HuffmanTable() : table_(kTableSize) {}

  // False when the lengths over-subscribe the code space, or leave part of it
  // unused: the encoders' Huffman codes fill it. Gaps are legal only in a
  // code with no symbol at all or, where `lone_code_allowed` (the literal/length
  // and distance codes), a single one-bit code; they decode as errors.
  bool build(const std::uint8_t* lengths, std::size_t count, bool lone_code_allowed) {
    // Unused symbols have length 0, so they are counted here and then dropped by clearing
    // per_length[0].
    std::array<std::uint16_t, kMaxCodeBits + 1> per_length{};
    for (std::size_t i = 0; i < count; ++i) ++per_length[lengths[i]];
    per_length[0] = 0;
    int left = 1, longest = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      // left counts the codes still free at each length. With lengths {1, 2, 2}: at length 1 left
      // = 2 - 1 = 1, at length 2 left = 2 - 2 = 0, so the code is complete.
      left = (left << 1) - per_length[len];
      if (left < 0) return false;
      if (per_length[len] > 0) longest = len;
    }
    if (left > 0 && longest > 0 && !(lone_code_allowed && longest == 1)) return false;
    std::array<std::uint16_t, kMaxCodeBits + 2> next{};
    // This gives the first canonical code of each length. For lengths {1, 2, 2}: next[1] = 0 and
    // next[2] = (0 + 1) << 1 = 2, so the two-bit codes are 10 and 11.
    for (int len = 1; len <= kMaxCodeBits; ++len) next[len + 1] = static_cast<std::uint16_t>((next[len] + per_length[len]) << 1);
    std::fill(table_.begin(), table_.end(), 0);
    for (std::size_t sym = 0; sym < count; ++sym) {
      const int len = lengths[sym];
      if (len == 0) continue;
      const unsigned code = next[len]++;
      unsigned reversed = 0;
      // Huffman codes are packed most significant bit first, but the bit buffer is read least
      // significant bit first, so the table is indexed by the reversed code.
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      const auto entry = static_cast<std::uint16_t>((sym << 4) | static_cast<unsigned>(len));
      // Every table index whose low len bits match the code gets this entry; a 9-bit code fills
      // 32768 / 512 = 64 slots.
      for (std::size_t r = reversed; r < kTableSize; r += std::size_t{1} << len) table_[r] = entry;
    }
    return true;
  }

  std::uint16_t lookup(std::uint64_t bits) const { return table_[bits & (kTableSize - 1)]; }

 private:
  std::vector<std::uint16_t> table_;
};

class Inflater final : public io::Reader {
 public:
  Inflater(io::ReaderBox input, DeflateVariant variant)
      : in_(std::move(input), kInputBuffer), deflate64_(variant == DeflateVariant::Deflate64), window_(kWindow) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    for (;;) {
      // Decoded bytes that have not yet been handed out are copied first, so a later decode()
      // never overwrites them.
      if (read_pos_ < write_pos_) {
        const std::size_t n = std::min(out.size(), write_pos_ - read_pos_);
        std::memcpy(out.data(), window_.data() + read_pos_, n);
        read_pos_ += n;
        return n;
      }
      if (state_ == State::Done) return 0;
      // Sliding keeps the last 65536 bytes at the front, which is enough for the longest distance.
      // read_pos_ can be set equal to write_pos_ because everything before it has already been
      // read.
      if (write_pos_ > kWindow - kHistory) {
        std::memmove(window_.data(), window_.data() + write_pos_ - kHistory, kHistory);
        write_pos_ = read_pos_ = kHistory;
      }
      if (auto ok = decode(); !ok) return io::fail(ok.error());
    }
  }

 private:
  enum class State { BlockHeader, Stored, Codes, Done };

  io::Error damaged(const char* what) const {
    return io::Error(io::ErrorKind::InvalidData,
                     std::string(deflate64_ ? "corrupt Deflate64 stream: " : "corrupt deflate stream: ") + what);
  }
  io::Error truncated() const {
    return io::Error(io::ErrorKind::UnexpectedEof,
                     deflate64_ ? "unexpected end of Deflate64 stream" : "unexpected end of deflate stream");
  }

  // Tops the bit buffer up with whole bytes; at the end of the input it
  // simply holds fewer bits.
  io::Status refill() {
    // While 56 or fewer bits are held, at least one more whole byte fits. With 13 bits held, for
    // example, (64 - 13) / 8 = 6 bytes are taken, which makes 61 bits.
    while (bit_count_ <= 56) {
      if (in_.available() == 0) {
        auto more = in_.fill();
        if (!more) return io::fail(more.error());
        if (!*more) return {};
      }
      const std::size_t take = std::min<std::size_t>(in_.available(), (64 - bit_count_) / 8);
      const std::uint8_t* p = in_.data();
      for (std::size_t i = 0; i < take; ++i) {
        bits_ |= static_cast<std::uint64_t>(p[i]) << bit_count_;
        bit_count_ += 8;
      }
      in_.consume(take);
    }
    return {};
  }

  io::Result<std::uint32_t> take_bits(int n) {
    if (bit_count_ < n) {
      if (auto ok = refill(); !ok) return io::fail(ok.error());
      if (bit_count_ < n) return io::fail(truncated());
    }
    const auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    bits_ >>= n;
    bit_count_ -= n;
    return v;
  }

  io::Result<unsigned> decode_symbol(const HuffmanTable& table) {
    if (bit_count_ < kMaxCodeBits)
      if (auto ok = refill(); !ok) return io::fail(ok.error());
    const std::uint16_t entry = table.lookup(bits_);
    const int len = entry & 15;
    // With fewer than 15 bits left, the missing high bits read as zeros, so an empty entry can
    // mean the input was cut off rather than that the code is invalid.
    if (entry == 0) return io::fail(bit_count_ < kMaxCodeBits ? truncated() : damaged("invalid code"));
    if (len > bit_count_) return io::fail(truncated());
    bits_ >>= len;
    bit_count_ -= len;
    return entry >> 4;
  }

  io::Status read_block_header() {
    auto header = take_bits(3);
    if (!header) return io::fail(header.error());
    final_block_ = (*header & 1) != 0;
    switch (*header >> 1) {
      case 0: {
        // Bits only ever enter the buffer as whole bytes, so dropping bit_count_ % 8 bits skips to
        // the next byte boundary, where a stored block begins.
        const int drop = bit_count_ % 8;
        bits_ >>= drop;
        bit_count_ -= drop;
        auto len = take_bits(16);
        if (!len) return io::fail(len.error());
        auto nlen = take_bits(16);
        if (!nlen) return io::fail(nlen.error());
        // NLEN must be the ones' complement of LEN. For example, LEN 0x0005 needs NLEN 0xFFFA.
        if ((*len ^ 0xFFFFu) != *nlen) return io::fail(damaged("stored block length does not match its complement"));
        stored_left_ = *len;
        state_ = State::Stored;
        return {};
      }
      case 1: {
        // These are the fixed code lengths. Symbols 286 and 287 get codes but are rejected later
        // as length codes 29 and 30.
        std::array<std::uint8_t, 288> lit{};
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        std::array<std::uint8_t, 32> dist{};
        dist.fill(5);
        lit_.build(lit.data(), lit.size(), true);
        // All 32 distance codes are built; in plain deflate, codes 30 and 31 are rejected when
        // they are decoded.
        dist_.build(dist.data(), dist.size(), true);
        state_ = State::Codes;
        return {};
      }
      case 2: return read_dynamic_tables();
      default: return io::fail(damaged("invalid block type"));
    }
  }

  io::Status read_dynamic_tables() {
    auto hlit = take_bits(5);
    if (!hlit) return io::fail(hlit.error());
    auto hdist = take_bits(5);
    if (!hdist) return io::fail(hdist.error());
    auto hclen = take_bits(4);
    if (!hclen) return io::fail(hclen.error());
    const std::size_t lit_count = *hlit + 257, dist_count = *hdist + 1, clen_count = *hclen + 4;
    if (lit_count > 286 || dist_count > (deflate64_ ? 32u : 30u)) return io::fail(damaged("too many codes"));

    std::array<std::uint8_t, 19> clen{};
    for (std::size_t i = 0; i < clen_count; ++i) {
      auto v = take_bits(3);
      if (!v) return io::fail(v.error());
      clen[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
    }
    // lit_ is borrowed to hold the code-length code and is rebuilt with the real literal/length
    // code at the end of this method.
    if (!lit_.build(clen.data(), clen.size(), false)) return io::fail(damaged("invalid code lengths code"));

    std::array<std::uint8_t, 286 + 32> lengths{};
    std::size_t i = 0;
    while (i < lit_count + dist_count) {
      auto sym = decode_symbol(lit_);
      if (!sym) return io::fail(sym.error());
      if (*sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat = 0;
      if (*sym == 16) {
        if (i == 0) return io::fail(damaged("repeat with no previous length"));
        value = lengths[i - 1];
        auto r = take_bits(2);
        if (!r) return io::fail(r.error());
        repeat = 3 + *r;
      } else if (*sym == 17) {
        auto r = take_bits(3);
        if (!r) return io::fail(r.error());
        repeat = 3 + *r;
      } else {
        auto r = take_bits(7);
        if (!r) return io::fail(r.error());
        repeat = 11 + *r;
      }
      // The literal/length and distance lengths form one sequence, so a repeat may cross from one
      // code into the other but not run past the total.
      if (i + repeat > lit_count + dist_count) return io::fail(damaged("too many code lengths"));
      std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(i), repeat, value);
      i += repeat;
    }
    // Without a length for symbol 256 the block could never end.
    if (lengths[256] == 0) return io::fail(damaged("no end-of-block code"));
    if (!lit_.build(lengths.data(), lit_count, true)) return io::fail(damaged("invalid literal/length code"));
    if (!dist_.build(lengths.data() + lit_count, dist_count, true)) return io::fail(damaged("invalid distance code"));
    state_ = State::Codes;
    return {};
  }

  void end_block() { state_ = final_block_ ? State::Done : State::BlockHeader; }

  io::Status copy_stored() {
    while (stored_left_ > 0 && write_pos_ < kWindow) {
      // Bytes that refill() already pulled into the bit buffer come first; after that, bytes are
      // copied straight from the input.
      if (bit_count_ >= 8) {
        window_[write_pos_++] = static_cast<std::uint8_t>(bits_);
        bits_ >>= 8;
        bit_count_ -= 8;
        --stored_left_;
        ++total_out_;
        continue;
      }
      if (in_.available() == 0) {
        auto more = in_.fill();
        if (!more) return io::fail(more.error());
        if (!*more) return io::fail(truncated());
      }
      const std::size_t n = std::min({in_.available(), static_cast<std::size_t>(stored_left_), kWindow - write_pos_});
      std::memcpy(window_.data() + write_pos_, in_.data(), n);
      in_.consume(n);
      write_pos_ += n;
      stored_left_ -= static_cast<std::uint32_t>(n);
      total_out_ += n;
    }
    // If the window filled before the block ended, the state stays Stored and the copy resumes on
    // the next decode().
    if (stored_left_ == 0) end_block();
    return {};
  }

  void copy_match() {
    const std::size_t n = std::min<std::size_t>(match_left_, kWindow - write_pos_);
    std::uint8_t* dst = window_.data() + write_pos_;
    const std::uint8_t* src = dst - match_dist_;
    // When the distance is shorter than the length, source and destination overlap. Copying byte
    // by byte then repeats the pattern: distance 1 with length 5 writes the previous byte five
    // times.
    if (match_dist_ >= n) {
      std::memcpy(dst, src, n);
    } else {
      for (std::size_t k = 0; k < n; ++k) dst[k] = src[k];
    }
    write_pos_ += n;
    total_out_ += n;
    match_left_ -= static_cast<std::uint32_t>(n);
  }

  io::Status decode_codes() {
    while (write_pos_ < kWindow) {
      if (match_left_ > 0) {
        copy_match();
        continue;
      }
      auto sym = decode_symbol(lit_);
      if (!sym) return io::fail(sym.error());
      if (*sym < 256) {
        window_[write_pos_++] = static_cast<std::uint8_t>(*sym);
        ++total_out_;
        continue;
      }
      if (*sym == 256) {
        end_block();
        return {};
      }
      const unsigned code = *sym - 257;
      if (code >= 29) return io::fail(damaged("invalid length code"));
      std::uint32_t length = 0;
      // A Deflate64 length is 3 plus 16 extra bits, from 3 to 65538.
      if (code == 28 && deflate64_) {
        auto extra = take_bits(16);
        if (!extra) return io::fail(extra.error());
        length = 3 + *extra;
      } else {
        auto extra = take_bits(kLengthExtra[code]);
        if (!extra) return io::fail(extra.error());
        length = kLengthBase[code] + *extra;
      }
      auto dsym = decode_symbol(dist_);
      if (!dsym) return io::fail(dsym.error());
      if (*dsym >= (deflate64_ ? 32u : 30u)) return io::fail(damaged("invalid distance code"));
      auto dextra = take_bits(kDistExtra[*dsym]);
      if (!dextra) return io::fail(dextra.error());
      const std::uint32_t dist = kDistBase[*dsym] + *dextra;
      // The distance is checked against all output so far, not against the window. After a slide
      // the window still holds kHistory bytes behind write_pos_, so src never falls before its
      // start.
      if (dist > total_out_) return io::fail(damaged("distance too far back"));
      match_dist_ = dist;
      match_left_ = length;
    }
    return {};
  }

  io::Status decode() {
    const std::size_t start = write_pos_;
    // A block header produces no bytes, so the loop goes on until some output appears or the
    // stream ends.
    while (write_pos_ == start && state_ != State::Done) {
      io::Status ok;
      switch (state_) {
        case State::BlockHeader: ok = read_block_header(); break;
        case State::Stored: ok = copy_stored(); break;
        case State::Codes: ok = decode_codes(); break;
        case State::Done: break;
      }
      if (!ok) return ok;
    }
    return {};
  }

  InputBuffer in_;
  bool deflate64_;
  std::vector<std::uint8_t> window_;
  // window_[read_pos_, write_pos_) holds the bytes that have been decoded but not yet read.
  std::size_t read_pos_ = 0, write_pos_ = 0;
  std::uint64_t total_out_ = 0;
  std::uint64_t bits_ = 0;
  int bit_count_ = 0;
  State state_ = State::BlockHeader;
  bool final_block_ = false;
  std::uint32_t stored_left_ = 0;
  // A match cut short by a full window is carried between calls in these two fields.
  std::uint32_t match_left_ = 0, match_dist_ = 0;
  HuffmanTable lit_, dist_;
};

}  // namespace

io::ReaderBox deflate64_decoder(io::ReaderBox input, DeflateVariant variant) {
  return std::make_unique<Inflater>(std::move(input), variant);
}

}  // namespace pz::codec
