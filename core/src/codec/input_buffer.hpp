// The compressed-input window shared by the decoders.
#pragma once

#include <cstdint>
#include <vector>

#include "io.hpp"

namespace pz::codec {

class InputBuffer {
 public:
  InputBuffer(io::ReaderBox input, std::size_t capacity) : input_(std::move(input)), buf_(capacity) {}

  // Refills when empty. Returns false at the end of the input.
  io::Result<bool> fill() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    auto n = io::read_some(*input_, buf_);
    if (!n) return io::fail(n.error());
    pos_ = 0;
    len_ = *n;
    if (*n == 0) eof_ = true;
    return *n != 0;
  }
  const std::uint8_t* data() const { return buf_.data() + pos_; }
  std::size_t available() const { return len_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }
  bool at_eof() const { return eof_ && pos_ == len_; }

 private:
  io::ReaderBox input_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace pz::codec
