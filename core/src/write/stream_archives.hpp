// The archive writers over a stream encoder: the tar family and the
// single-file formats.
#pragma once

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "write.hpp"

namespace pz::write {

inline constexpr std::size_t kFileBufferSize = 1 << 20;
inline constexpr std::size_t kCopyPiece = 8192;

// The partial file, created for writing behind a 1 MiB write buffer.
CoreResult<io::WriterBox> create_buffered_output(const std::filesystem::path& path);

CoreStatus write_tar_family(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                            const JobRef& job);
CoreStatus write_single_stream(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                               const JobRef& job);

}  // namespace pz::write
