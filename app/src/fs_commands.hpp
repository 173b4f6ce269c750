// Folder listings, path information and platform information for the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "pz/error.hpp"

namespace pz::app {

// Field order is the JSON order.
struct DirItem {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  nlohmann::ordered_json to_json() const;
};

struct PathInfo {
  std::string path;
  bool exists = false;
  bool is_dir = false;
  std::uint64_t size = 0;
  nlohmann::json to_json() const;
};

// The folder's visible entries: folders first, then by lower-cased name.
CoreResult<std::vector<DirItem>> list_dir(const std::filesystem::path& folder);
PathInfo path_info(const std::string& path);
// {"build", "home", "os", "storage_root", "threads", "version"}
nlohmann::json platform_info();

}  // namespace pz::app
