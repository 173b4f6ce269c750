// Raw streams that liblzma decodes without a container: LZMA, LZMA2, the
// branch converters (x86, PowerPC, IA-64, ARM, ARM-Thumb, SPARC, ARM64) and
// Delta, as 7z coders and ZIP's LZMA method store them.
#pragma once

#include <cstdint>
#include <span>

#include "io.hpp"

namespace pz::codec {

// liblzma's filter ids, without its header here.
enum class LzmaFilter : std::uint64_t {
  X86 = 0x04,
  PowerPc = 0x05,
  Ia64 = 0x06,
  Arm = 0x07,
  ArmThumb = 0x08,
  Sparc = 0x09,
  Arm64 = 0x0A,
  Delta = 0x03,
};

// LZMA with its 5 property bytes; `size` is the decoded size. The decoder
// stops there; an end marker right there is accepted too. A decoder that
// would need more than `memory_limit` (normally decoder_memory_limit()) is
// refused.
io::Result<io::ReaderBox> lzma_decoder(io::ReaderBox input, std::span<const std::uint8_t> props, std::uint64_t size,
                                       std::uint64_t memory_limit);
// LZMA2 with its one property byte; `size` is the decoded size.
io::Result<io::ReaderBox> lzma2_decoder(io::ReaderBox input, std::span<const std::uint8_t> props, std::uint64_t size,
                                        std::uint64_t memory_limit);
// A branch converter or Delta over any input.
io::Result<io::ReaderBox> lzma_filter_decoder(io::ReaderBox input, LzmaFilter filter,
                                              std::span<const std::uint8_t> props);

}  // namespace pz::codec
