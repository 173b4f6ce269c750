// The RAR paths of the engine's reading operations, through the UnRAR
// library, which opens the archive by its path and follows its volumes. The
// caller (read.cpp) detects the format and sets the job's `total`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pz/error.hpp"
#include "job.hpp"
#include "read.hpp"

namespace pz::read {
class Destination;
}

namespace pz::rar {

// Entries, the encrypted and solid flags; the caller fills format and archive_size.
// The listing and the preview read test the job's cancel flag at every header
// and as data passes (and while pieces of a split archive are joined).
CoreResult<Listing> list_entries(const std::filesystem::path& path, const std::optional<std::string>& password,
                                 Job& job);

CoreResult<TestReport> test_archive(const std::filesystem::path& path, const std::optional<std::string>& password,
                                    const JobRef& job);

// Every folder, file and link is made through `dest`.
CoreResult<std::vector<Failure>> extract_archive(const std::filesystem::path& path, read::Destination& dest,
                                                 const Selection& selection, const ExtractOptions& options,
                                                 const JobRef& job);

// The data of the first entry whose normalized name is `wanted`.
CoreResult<std::vector<std::uint8_t>> read_entry(const std::filesystem::path& path, const std::string& wanted,
                                                 const std::optional<std::string>& password, std::uint64_t max_bytes,
                                                 Job& job);

}  // namespace pz::rar
