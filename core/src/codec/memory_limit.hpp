// How much memory one decoder may take. Sizes that decide a decoder's memory
// (dictionaries, windows, models) come from the archive, so each decoder
// checks them against this limit before it allocates, and fails with
// memory_limit_error beyond it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "io.hpp"

namespace pz::codec {

// Enough for what the usual tools write at their strongest settings (xz's
// largest dictionary is 1.5 GiB, Zstandard's largest window and 7-Zip's
// largest PPMd model are 2 GiB).
inline constexpr std::uint64_t kDecoderMemoryCeiling = std::uint64_t{2} << 30;

// The physical memory of this machine in bytes; 0 when it cannot be told.
std::uint64_t physical_memory();

// The limit for one decoder: the ceiling, and never more than half of this
// machine's physical memory. Decoders that run on several threads share it.
std::uint64_t decoder_memory_limit();

// "<decoder>: decoding needs N MiB of memory, more than the limit of L MiB"
// (without the needed amount when it is not known).
io::Error memory_limit_error(std::string_view decoder, std::optional<std::uint64_t> needed, std::uint64_t limit);

}  // namespace pz::codec
