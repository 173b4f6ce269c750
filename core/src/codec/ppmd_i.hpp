// PPMd variant I, revision 1, with its carry-less range coder: ZIP method 98.
#pragma once

#include <cstdint>
#include <span>

#include "io.hpp"

namespace pz::codec {

enum class PpmdRestore { Restart = 0, CutOff = 1 };

struct PpmdIProps {
  unsigned order = 0;        // 2..16
  std::uint32_t memory = 0;  // model memory in bytes
  PpmdRestore restore = PpmdRestore::Restart;
};

// ZIP's two-byte parameter word (little-endian): bits 0-3 the order less 1,
// bits 4-11 the memory in MiB less 1, bits 12-15 the restoration method.
// An order below 2 or the freeze method (2) and above fail with Unsupported.
io::Result<PpmdIProps> ppmd_i_zip_props(std::uint16_t word);

// Decodes exactly `size` bytes from `input`, which starts right after the
// parameter word. Errors as for variant H.
io::Result<io::ReaderBox> ppmd_i_decoder(io::ReaderBox input, const PpmdIProps& props, std::uint64_t size);

// ZIP method 98 data: the parameter word, then the range-coded symbols. The
// word is read, and the model allocated, on the first read; an entry of size
// 0 reads nothing.
io::ReaderBox ppmd_zip_decoder(io::ReaderBox stored, std::uint64_t size);

// The same over bytes in memory (parameter word first), filling all of `out`.
io::Status ppmd_zip_decode(std::span<const std::uint8_t> stored, std::span<std::uint8_t> out);

}  // namespace pz::codec
