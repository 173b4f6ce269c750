// The output of the archive writers over a stream encoder.
#pragma once

#include <filesystem>
#include <vector>

#include "pz/error.hpp"
#include "write.hpp"

namespace pz::write {

inline constexpr std::size_t kFileBufferSize = 1 << 20;
// A single file is copied into its encoder in pieces of this size, each one
// read of the file.
inline constexpr std::size_t kCopyPiece = 256 * 1024;

// The partial file, created for writing behind a 1 MiB write buffer.
CoreResult<io::WriterBox> create_buffered_output(const std::filesystem::path& path);

}  // namespace pz::write
