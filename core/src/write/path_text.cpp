/*
 * Splits path text into components the way Unix reads a path and joins them back. parent_of and
 * last_normal_name both parse through path_components. split_extension and exists_following_links
 * work on names and paths without parsing them.
 */
#include "write/path_text.hpp"

#include <sys/stat.h>

namespace pz::write {

namespace fs = std::filesystem;

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({PathComponent::Kind::Root, "/"});
    i = 1;
  }
  bool first = true;
  // The bound i <= size lets the loop run once past a final slash; empty parts from repeated or
  // trailing slashes are then dropped, so "a//b/" gives Normal a, Normal b.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    // Only a "." seen before any non-empty part is kept, so "./a/." gives CurDir, Normal a, and
    // "a/./b" gives Normal a, Normal b.
    if (part == ".") {
      // Only a leading "." of a relative path is kept.
      if (first && out.empty()) out.push_back({PathComponent::Kind::CurDir, "."});
    } else if (part == "..") {
      out.push_back({PathComponent::Kind::ParentDir, ".."});
    } else if (!part.empty()) {
      out.push_back({PathComponent::Kind::Normal, std::string(part)});
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return out;
}

std::string join_components(const std::vector<PathComponent>& components, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to && k < components.size(); ++k) {
    // No slash is added after the root's "/", so Root followed by usr joins as "/usr", not
    // "//usr".
    if (!out.empty() && out.back() != '/') out += '/';
    out += components[k].text;
  }
  return out;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  auto comps = path_components(path.native());
  if (comps.empty() || comps.back().kind == PathComponent::Kind::Root) return std::nullopt;
  // Dropping the last component of "/a" leaves Root alone, which joins as "/".
  return fs::path(join_components(comps, 0, comps.size() - 1));
}

std::optional<std::string> last_normal_name(const fs::path& path) {
  auto comps = path_components(path.native());
  if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return std::nullopt;
  return comps.back().text;
}

StemExtension split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // A dot at position 0 keeps ".bashrc" whole as a stem; "a.tar.gz" splits at the last dot into
  // stem "a.tar" and extension "gz".
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool exists_following_links(const fs::path& path) {
  // The system would read the path only up to a NUL, which names another
  // file: such a path names nothing (else a free-name search never ends).
  if (path.native().find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pz::write
