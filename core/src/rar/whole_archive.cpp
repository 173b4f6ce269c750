#include "rar/whole_archive.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

#include "concat.hpp"
#include "rar/header_checks.hpp"
#include "rar/joined_sets.hpp"

namespace pz::rar {

namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The name of the first volume of the set whose volume is named `name`:
// name.partN.rar gives name.part1.rar (with as many digits), name.rNN gives
// name.rar. None for a first volume's name and for other names.
std::optional<std::string> first_volume_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view stem(name.data(), dot), ext(name.data() + dot + 1, name.size() - dot - 1);
  if (ext.size() >= 3 && std::tolower(static_cast<unsigned char>(ext[0])) == 'r' && all_digits(ext.substr(1)))
    return std::string(stem) + "." + (ext[0] == 'R' ? "RAR" : "rar");
  if (!same_letters(ext, "rar")) return std::nullopt;
  const auto part = stem.rfind('.');
  if (part == std::string_view::npos) return std::nullopt;
  const std::string_view word = stem.substr(part + 1, 4), digits = stem.substr(std::min(stem.size(), part + 5));
  if (!same_letters(word, "part") || !all_digits(digits)) return std::nullopt;
  std::string first(digits.size() - 1, '0');
  first += '1';
  if (first == digits) return std::nullopt;
  return std::string(stem.substr(0, part + 5)) + first + "." + std::string(ext);
}

// The set's first volume when `path` names a later volume of a RAR volume
// set and the first is beside it: the library reads a set only from the
// volume it is given on, where unrar goes back to the first. A volume whose
// headers are encrypted cannot tell its number: its name tells it.
std::optional<fs::path> first_volume_of(const fs::path& path) {
  const auto name = first_volume_name(path.filename().native());
  if (!name) return std::nullopt;
  fs::path first = path.parent_path() / *name;
  std::error_code ec;
  if (!fs::is_regular_file(first, ec)) return std::nullopt;
  auto file = io::File::open_read(path);
  if (!file) return std::nullopt;
  auto len = file->size();
  if (!len) return std::nullopt;
  auto later = later_volume(*file, *len);
  if (!later || !later->value_or(true)) return std::nullopt;
  return first;
}

}  // namespace

io::Result<WholeArchive> WholeArchive::open(const std::filesystem::path& path, Job* job) {
  if (auto first = first_volume_of(path)) return WholeArchive(std::move(*first), nullptr);
  const auto pieces = concat::volume_parts(path);
  if (!pieces || pieces->size() < 2) return WholeArchive(path, nullptr);
  auto joined = shared_join(*pieces, job);
  if (!joined) return io::fail(joined.error());
  return WholeArchive(path, std::move(*joined));
}

}  // namespace pz::rar
