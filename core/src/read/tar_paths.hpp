// The tar and compressed-tar paths of listing, testing, extraction and the
// entry preview. Each takes the stream decoder built over the opened input.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "read.hpp"
#include "read/destination.hpp"
#include "tar/tar_reader.hpp"

namespace pz::read {

CoreResult<std::vector<Entry>> list_tar_entries(tar::TarReader& reader);

// Reads every member's data to its end, then the rest of the stream.
// `label` is the name of the member most recently begun ("(archive)" before
// the first); the error that stops the walk is returned.
io::Status test_tar_entries(tar::TarReader& reader, TestReport& report, std::string& label, Job& job);
CoreResult<TestReport> test_tar(io::Reader& decoded, Job& job);

CoreResult<std::vector<Failure>> extract_tar(io::Reader& decoded, Destination& dest, const Selection& selection,
                                             const ExtractOptions& options, Job& job);

// `wanted` is already normalized.
CoreResult<std::vector<std::uint8_t>> read_tar_entry(tar::TarReader& reader, const std::string& wanted,
                                                     std::uint64_t max_bytes);

}  // namespace pz::read
