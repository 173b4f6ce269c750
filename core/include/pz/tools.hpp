// Split, join and ZIP repair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pz/error.hpp"
#include "pz/job.hpp"

namespace pz {

// What repair_zip answers: in `output` the path of the new archive, and in `recovered` the count
// of entries written into it, which must equal the entries that archive then lists.
struct RepairReport {
  std::filesystem::path output;
  std::uint64_t recovered = 0;
  std::vector<std::string> lost;
};

}  // namespace pz

namespace pz::tools {

CoreResult<std::vector<std::filesystem::path>> split(const std::filesystem::path& path, std::uint64_t part_size,
                                                     const JobRef& job);
CoreResult<std::filesystem::path> join(const std::filesystem::path& path, const JobRef& job);
// Scans the file at `path` for local headers and writes each entry that reads cleanly into a new
// archive beside it.
CoreResult<RepairReport> repair_zip(const std::filesystem::path& path, const std::optional<std::string>& password,
                                    const JobRef& job);

}  // namespace pz::tools
