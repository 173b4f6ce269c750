// PPMd variant H with 7-Zip's range coder: the 7z coder 03 04 01.
#pragma once

#include <cstdint>
#include <span>

#include "io.hpp"

namespace pz::codec {

struct PpmdHProps {
  unsigned order = 0;        // 2..64
  std::uint32_t memory = 0;  // model memory in bytes
};

// The coder's properties: the order byte and the memory size (32-bit,
// little-endian). Values outside the format's ranges fail with Unsupported.
io::Result<PpmdHProps> ppmd_h_props(std::span<const std::uint8_t> props);

// Decodes exactly `size` bytes from `input`. The model memory is allocated
// here, within the limits of ModelMemory; a refused size is the error. Damaged
// data fails with InvalidData, data that ends too early with UnexpectedEof.
io::Result<io::ReaderBox> ppmd_h_decoder(io::ReaderBox input, const PpmdHProps& props, std::uint64_t size);

// The same over bytes in memory, filling all of `out`.
io::Status ppmd_h_decode(std::span<const std::uint8_t> packed, const PpmdHProps& props, std::span<std::uint8_t> out);

}  // namespace pz::codec
