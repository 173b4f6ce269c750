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
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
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
    if (!out.empty() && out.back() != '/') out += '/';
    out += components[k].text;
  }
  return out;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  auto comps = path_components(path.native());
  if (comps.empty() || comps.back().kind == PathComponent::Kind::Root) return std::nullopt;
  return fs::path(join_components(comps, 0, comps.size() - 1));
}

std::optional<std::string> last_normal_name(const fs::path& path) {
  auto comps = path_components(path.native());
  if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return std::nullopt;
  return comps.back().text;
}

namespace {

// Length of the valid sequence starting at `s[i]`, or 0 with `bad` set to
// the length of its maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool ok = i + k < s.size() && byte(i + k) >= lo && byte(i + k) <= hi;
    if (!ok) {
      bad = k;
      return 0;
    }
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(bytes, i, bad);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

StemExtension split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pz::write
