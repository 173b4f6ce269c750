// Questions about archives answered at once, without a job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pz/error.hpp"
#include "pz/format.hpp"
#include "pz/read.hpp"

namespace pz::app {

inline constexpr std::uint64_t kPreviewLimit = 209'715'200;

// The listing as JSON text, its fields in declared order, as json_text
// writes it (names that are not UTF-8 get U+FFFD).
std::string listing_json_text(const Listing& listing);

struct SmartDestination {
  std::filesystem::path folder;
  std::filesystem::path here;
  std::filesystem::path smart;
  nlohmann::json to_json() const;
};

// The listing behind the answer ends early once `job` is cancelled.
CoreResult<SmartDestination> smart_destination(const std::filesystem::path& path,
                                               const std::optional<std::string>& password, const JobRef& job);
// The format's name, or none when unrecognised, unreadable or cancelled.
std::optional<ArchiveFormat> detect_format(const std::filesystem::path& path, const Job& job);
std::filesystem::path suggest_archive_name(const std::vector<std::string>& sources, ArchiveFormat format);

}  // namespace pz::app
