// What the fuzz targets share: the input as an in-memory stream, and a
// reader drained to its end (or to a cap that keeps one input quick).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "io.hpp"

namespace pz::fuzz {

// A decoder may legitimately expand a few KiB into hundreds of MiB; past
// this much output an input teaches the fuzzer nothing more.
inline constexpr std::uint64_t kDrainCap = std::uint64_t{32} << 20;

inline std::vector<std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

inline std::unique_ptr<io::MemReader> memory_input(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<io::MemReader>(bytes_of(data, size));
}

// Reads `r` until its end, its first error or `cap` bytes; the data is
// dropped. Answers whether the end was reached without an error.
inline bool drain(io::Reader& r, std::uint64_t cap = kDrainCap) {
  std::uint8_t buf[16384];
  std::uint64_t total = 0;
  while (total < cap) {
    auto n = r.read(buf);
    if (!n) return false;
    if (*n == 0) return true;
    if (*n > sizeof buf) std::abort();  // a reader claimed more than it was given room for
    total += *n;
  }
  return false;
}

// Reads `r` into `out` until its end, its first error or `cap` bytes.
// Answers whether the end was reached without an error.
inline bool read_all(io::Reader& r, std::vector<std::uint8_t>& out, std::uint64_t cap = kDrainCap) {
  std::uint8_t buf[16384];
  while (out.size() < cap) {
    auto n = r.read(buf);
    if (!n) return false;
    if (*n == 0) return true;
    if (*n > sizeof buf) std::abort();
    out.insert(out.end(), buf, buf + *n);
  }
  return false;
}

}  // namespace pz::fuzz
