// The naming and selection rules that every format's extraction shares.
#include "read.hpp"
#include "read/entry_names.hpp"
#include "utf8.hpp"

namespace pz::read {

namespace fs = std::filesystem;

std::string stream_entry_name(const fs::path& path) {
  std::string_view s(path.native());
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const auto slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "file";
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0) last = last.substr(0, dot);
  if (last.empty()) return "file";
  return lossy_utf8(last);
}

Selection make_selection(const std::optional<std::vector<std::string>>& only) {
  if (!only) return std::nullopt;
  std::unordered_set<std::string> set;
  for (const auto& name : *only) set.insert(normalized_name(name));
  return set;
}

bool is_selected(const Selection& selection, std::string_view name) {
  if (!selection) return true;
  const std::string n = normalized_name(name);
  if (selection->contains(n)) return true;
  for (auto cut = n.rfind('/'); cut != std::string::npos && cut > 0; cut = n.rfind('/', cut - 1)) {
    if (selection->contains(n.substr(0, cut))) return true;
  }
  return false;
}

std::optional<fs::path> safe_join(const fs::path& dest, std::string_view name) {
  auto parts = entry_components(name);
  if (!parts || parts->empty()) return std::nullopt;
  fs::path out = dest;
  for (const auto& p : *parts) out /= p;
  return out;
}

CoreError too_large_error() { return CoreError::other("File is too large to preview"); }

}  // namespace pz::read
