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

// A coder's output cut at its declared size; an output that ends sooner is
// damaged data. Whatever a coder yields past the size (AES padding) is dropped.
class ExactSizeReader final : public io::Reader {
 public:
  ExactSizeReader(io::ReaderBox inner, std::uint64_t size) : inner_(std::move(inner)), remaining_(size) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  io::ReaderBox inner_;
  std::uint64_t remaining_;
};

}  // namespace pz::sevenz
