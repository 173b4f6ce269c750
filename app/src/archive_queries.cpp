#include "archive_queries.hpp"

#include <set>
#include <string_view>

#include "paths.hpp"
#include "text.hpp"
#include "write.hpp"

namespace pz::app {

namespace fs = std::filesystem;

nlohmann::ordered_json listing_to_json(const Listing& listing) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Entry& e : listing.entries) {
    nlohmann::ordered_json row;
    row["path"] = e.path;
    row["size"] = e.size;
    row["packed"] = e.packed;
    row["is_dir"] = e.is_dir;
    row["encrypted"] = e.encrypted;
    entries.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["format"] = format_name(listing.format);
  out["entries"] = std::move(entries);
  out["encrypted"] = listing.encrypted;
  out["solid"] = listing.solid;
  out["archive_size"] = listing.archive_size;
  return out;
}

nlohmann::json SmartDestination::to_json() const {
  return nlohmann::json{{"folder", path_text(folder)}, {"here", path_text(here)}, {"smart", path_text(smart)}};
}

CoreResult<SmartDestination> smart_destination(const fs::path& path, const std::optional<std::string>& password) {
  const fs::path here = parent_or_dot(path);
  auto listing = read::list(path, password);
  if (!listing) return fail(std::move(listing.error()));

  std::set<std::string_view> tops;
  bool nested = false;
  for (const Entry& e : listing->entries) {
    const std::string_view p = e.path;
    const std::string_view first = p.substr(0, p.find('/'));
    if (!first.empty()) tops.insert(first);
    if (e.is_dir || p.find('/') != std::string_view::npos) nested = true;
  }
  const std::string base = archive_base_name(path);

  SmartDestination out;
  out.here = here;
  if (tops.size() == 1 && nested) {
    out.folder = here / base;
    out.smart = here;
  } else {
    out.folder = free_path(here / base);
    out.smart = listing->entries.size() >= 2 ? free_path(here / base) : here;
  }
  return out;
}

std::optional<ArchiveFormat> detect_format(const fs::path& path) {
  auto detected = format::detect(path);
  if (!detected) return std::nullopt;
  return *detected;
}

fs::path suggest_archive_name(const std::vector<std::string>& sources, ArchiveFormat format) {
  if (is_single_stream(format) && sources.size() == 1) {
    return free_path(fs::path(sources.front() + "." + std::string(format_extension(format))));
  }
  std::vector<fs::path> inputs(sources.begin(), sources.end());
  return write::suggest_name(inputs, format);
}

}  // namespace pz::app
