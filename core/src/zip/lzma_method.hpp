// ZIP method 14: an LZMA1 stream behind a small header (version, properties
// size, properties), with or without an end marker.
#pragma once

#include <cstdint>

#include "io.hpp"

namespace pz::zip {

// Stops at the end marker or after `uncompressed_size` bytes, whichever
// comes first.
io::ReaderBox lzma_method_decoder(io::ReaderBox stored, std::uint64_t uncompressed_size);

}  // namespace pz::zip
