// The archive writers over a stream encoder: the tar family and the
// single-file formats.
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

CoreStatus write_tar_family(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                            const JobRef& job);
CoreStatus write_single_stream(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                               const JobRef& job);

}  // namespace pz::write
