// Path helpers with the component rules the commands use: trailing slashes
// and "." components do not count as components.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "pz/io.hpp"
#include "pz/job.hpp"

namespace pz::app {

// The final component, or none for the root, an empty path, or a path that
// ends in "." or "..".
std::optional<std::string> file_name_of(const std::filesystem::path& p);
// The path without its final component ("" for a single relative
// component), or none for the root and the empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p);
// The parent, or "." when there is none.
std::filesystem::path parent_or_dot(const std::filesystem::path& p);

// The archive's name less its archive suffix ("Extracted" when the path has
// no final component).
std::string archive_base_name(const std::filesystem::path& p);
// The path itself when nothing is there (following links), else the first of
// "name (2)", "name (3)", ... beside it that is free.
std::filesystem::path free_path(const std::filesystem::path& p);
// Makes a new folder at `p`, or at the first of "name (2)", "name (3)", ...
// beside it where nothing is (a link that points nowhere counts as taken),
// checking `job` for cancellation between names: never a folder that was
// there before. Answers the folder made.
io::Result<std::filesystem::path> create_free_folder(const std::filesystem::path& p, const Job& job);

}  // namespace pz::app
