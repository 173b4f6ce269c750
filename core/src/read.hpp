// The rules that the reading of every format shares: entry names, the
// selection of entries, joining names below the destination.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "format.hpp"
#include "io.hpp"
#include "job.hpp"
#include "pz/error.hpp"
#include "pz/read.hpp"

namespace pz {

using Selection = std::optional<std::unordered_set<std::string>>;

}  // namespace pz

namespace pz::read {

// Every "\" becomes "/", then trailing "/" are removed.
std::string normalized_name(std::string_view name);
// The same, in place.
void normalize_name(std::string& name);
// The single entry name of a single-stream archive.
std::string stream_entry_name(const std::filesystem::path& path);


// Shared extraction rules. Extraction writes through read::Destination
// (read/destination.hpp), which joins names by the same rule as safe_join.
Selection make_selection(const std::optional<std::vector<std::string>>& only);
bool is_selected(const Selection& selection, std::string_view name);
// `name` joined below `dest`; none when the name is absolute, holds "..", holds
// a control character, or names nothing below `dest`.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name);
CoreError too_large_error();

// A password that is absent or empty counts as none.
inline std::optional<std::string> effective_password(const std::optional<std::string>& p) {
  if (p && !p->empty()) return p;
  return std::nullopt;
}

}  // namespace pz::read
