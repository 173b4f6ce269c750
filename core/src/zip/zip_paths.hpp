// The ZIP paths of the engine's operations. The common opening steps (format
// detection, opening the input, `total`, the counting wrapper, the selection
// set, creating the destination) are done by the caller in read.cpp/write.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pz/error.hpp"
#include "job.hpp"
#include "read.hpp"
#include "read/destination.hpp"
#include "write.hpp"

namespace pz::zip {

// Entries and the encrypted flag; the caller fills format and archive_size.
// The listing and the preview read test the job's cancel flag as they go.
CoreResult<Listing> list_entries(io::ReadSeek& input, std::uint64_t len, const Job& job);

CoreResult<TestReport> test_archive(Counting& input, std::uint64_t len, const std::optional<std::string>& password,
                                    const JobRef& job);

CoreResult<std::vector<Failure>> extract_archive(Counting& input, std::uint64_t len, read::Destination& dest,
                                                 const Selection& selection, const ExtractOptions& options,
                                                 const JobRef& job);

CoreResult<std::vector<std::uint8_t>> read_entry(io::ReadSeek& input, std::uint64_t len, const std::string& entry,
                                                 const std::optional<std::string>& password, std::uint64_t max_bytes,
                                                 const Job& job);

// Writes the ZIP archive of `items` to `partial_path`.
CoreStatus write_archive(const std::filesystem::path& partial_path, const CompressOptions& options,
                         const std::vector<Item>& items, const JobRef& job);

}  // namespace pz::zip
