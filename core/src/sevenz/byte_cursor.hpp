// Reading the fields of a 7z header from bytes in memory. Every read is
// checked against what is left; running past the end is a damaged header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sevenz/read_errors.hpp"

namespace pz::sevenz {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  Result<std::uint8_t> byte() {
    if (pos_ >= data_.size()) return fail(short_header());
    return data_[pos_++];
  }

  // The format's variable-length number: the count of leading one bits of
  // the first byte tells how many little-endian bytes follow.
  Result<std::uint64_t> number() {
    auto first = byte();
    if (!first) return first;
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((*first & mask) == 0) {
        const std::uint64_t high = *first & (mask - 1u);
        return value | (high << (8 * i));
      }
      auto b = byte();
      if (!b) return b;
      value |= std::uint64_t{*b} << (8 * i);
      mask >>= 1;
    }
    return value;
  }

  Result<std::uint32_t> u32() {
    auto b = bytes(4);
    if (!b) return fail(b.error());
    return static_cast<std::uint32_t>((*b)[0] | ((*b)[1] << 8) | ((*b)[2] << 16) | (std::uint32_t{(*b)[3]} << 24));
  }

  Result<std::uint64_t> u64() {
    auto b = bytes(8);
    if (!b) return fail(b.error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
    return v;
  }

  Result<std::span<const std::uint8_t>> bytes(std::uint64_t n) {
    if (n > remaining()) return fail(short_header());
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // A count that cannot exceed `limit`; larger is a damaged header.
  Result<std::uint64_t> count(std::uint64_t limit, std::string_view what) {
    auto n = number();
    if (!n) return n;
    if (*n > limit) return fail(bad_header(std::string(what) + " out of range"));
    return n;
  }

  // `n` bits, most significant first in each byte.
  Result<std::vector<bool>> bits(std::size_t n) {
    auto raw = bytes((static_cast<std::uint64_t>(n) + 7) / 8);
    if (!raw) return fail(raw.error());
    std::vector<bool> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = ((*raw)[i / 8] >> (7 - i % 8)) & 1;
    return out;
  }

  // A byte "all defined" and, when it is 0, a bit per item.
  Result<std::vector<bool>> defined_bits(std::size_t n) {
    auto all = byte();
    if (!all) return fail(all.error());
    if (*all != 0) return std::vector<bool>(n, true);
    return bits(n);
  }

 private:
  static SevenZError short_header() { return bad_header("header ends too early"); }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace pz::sevenz
