// Path and name text as the writers, split and join see it: components
// parsed the way a path is read on Unix ("." inside a path and repeated or
// trailing separators dropped), lossy UTF-8, and file-name stems.
#pragma once

#include "utf8.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pz::write {

struct PathComponent {
  enum class Kind { Root, CurDir, ParentDir, Normal };
  Kind kind;
  std::string text;  // "/" for Root, "." for CurDir, ".." for ParentDir
};

std::vector<PathComponent> path_components(std::string_view path);
// Components joined back into a path text ("/" after the root only once).
std::string join_components(const std::vector<PathComponent>& components, std::size_t from, std::size_t to);

// The path without its last component, or none for a path that ends in the
// root (or is empty). A bare name gives an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
// The last component when it is a normal name (not "/", "." or "..").
std::optional<std::string> last_normal_name(const std::filesystem::path& path);

using pz::lossy_utf8;

// A file name split at its last ".": the stem, and the extension without its
// dot. A name whose only "." is its first character, or without a ".", has no
// extension.
struct StemExtension {
  std::string stem;
  std::optional<std::string> extension;
};
StemExtension split_extension(const std::string& name);

// Whether something exists at `path`, following links.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace pz::write
