// The streams a folder is decoded from and through: its packed streams, read
// from one shared input, and the size check on each coder's output.
#pragma once

#include <cstdint>

#include "io.hpp"

namespace pz::sevenz {

// The archive input as the packed streams of one folder share it: each
// stream seeks only when another one moved the input since its last read.
struct SharedInput {
  io::ReadSeek& input;
  std::uint64_t pos = UINT64_MAX;  // where the input stands; unknown at first
};

// The bytes [offset, offset + size) of the shared input.
class PackStreamReader final : public io::Reader {
 public:
  PackStreamReader(SharedInput& shared, std::uint64_t offset, std::uint64_t size)
      : shared_(shared), pos_(offset), end_(offset + size) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  SharedInput& shared_;
  std::uint64_t pos_, end_;
};

// What a coder may give past its declared size.
enum class PastTheEnd {
  Nothing,  // a byte more is damaged data
  Padding,  // AES: the last block's padding, dropped
};

// A coder's output cut at its declared size; an output that ends sooner is
// damaged data, and so is one that goes on past it (unless it is padding).
// Going on is found by asking the coder for one byte more when the reader
// is read past the size, so it costs a byte's decoding, never the rest.
class ExactSizeReader final : public io::Reader {
 public:
  ExactSizeReader(io::ReaderBox inner, std::uint64_t size, PastTheEnd past = PastTheEnd::Nothing)
      : inner_(std::move(inner)), remaining_(size), past_(past) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  io::Result<std::size_t> at_end();

  io::ReaderBox inner_;
  std::uint64_t remaining_;
  PastTheEnd past_;
  bool end_checked_ = false;
};

// Reads `data` once more where it should end: an error when it gives a
// byte (see ExactSizeReader).
io::Status expect_end(io::Reader& data);

}  // namespace pz::sevenz
