// The output of the archive writers over a stream encoder.
#pragma once

#include <cstddef>

#include "io.hpp"

namespace pz::write {

inline constexpr std::size_t kFileBufferSize = 1 << 20;
// A single file is copied into its encoder in pieces of this size, each one
// read of the file.
inline constexpr std::size_t kCopyPiece = 256 * 1024;

// The archive file behind a 1 MiB write buffer.
io::WriterBox buffered_output(io::File file);

}  // namespace pz::write
