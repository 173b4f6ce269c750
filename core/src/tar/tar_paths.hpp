// The tar and compressed-tar paths of the engine's operations: listing,
// testing, extraction and the entry preview. The common opening steps (format
// detection, opening the input, the counting wrapper, the stream decoder, the
// destination) are done by the caller in read.cpp; each path takes the tar
// stream (the decoder, or the plain input).
#pragma once

#include <string>
#include <vector>

#include "read.hpp"
#include "read/destination.hpp"
#include "tar/tar_reader.hpp"

namespace pz::tar {

CoreResult<std::vector<Entry>> list_entries(TarReader& reader);

CoreResult<TestReport> test_archive(io::Reader& tar_stream, Job& job);

CoreResult<std::vector<Failure>> extract_archive(io::Reader& tar_stream, read::Destination& dest,
                                                 const Selection& selection, const ExtractOptions& options, Job& job);

// `wanted` is already normalized.
CoreResult<std::vector<std::uint8_t>> read_entry(TarReader& reader, const std::string& wanted,
                                                 std::uint64_t max_bytes);

}  // namespace pz::tar
