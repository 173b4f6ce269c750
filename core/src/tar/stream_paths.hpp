// The single-stream paths (gz, xz, zst, bz2) of listing, testing, extraction
// and the entry preview: one entry named after the archive.
#pragma once

#include <filesystem>
#include <vector>

#include "read.hpp"
#include "read/destination.hpp"

namespace pz::tar {

// The one entry; `input` is the undecoded archive of length `len`.
CoreResult<Entry> list_stream_entry(ArchiveFormat format, const std::filesystem::path& path, io::ReadSeek& input,
                                    std::uint64_t len);

CoreResult<TestReport> test_stream(const std::filesystem::path& path, io::Reader& decoded);

CoreResult<std::vector<Failure>> extract_stream(const std::filesystem::path& path, io::Reader& decoded,
                                                read::Destination& dest, const ExtractOptions& options, Job& job);

CoreResult<std::vector<std::uint8_t>> read_stream(io::Reader& decoded, std::uint64_t max_bytes);

}  // namespace pz::tar
