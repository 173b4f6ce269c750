#include "paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "pz/error.hpp"
#include "text.hpp"

namespace pz::app {

namespace {

// Removes trailing separators and trailing "." components; keeps a lone "/"
// and a lone ".".
std::string_view trim_tail(std::string_view s) {
  while (true) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() > 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
      if (s.empty()) s = "/";
      continue;
    }
    if (s == "/.") return "/";
    return s;
  }
}

struct Split {
  std::string_view prefix;  // everything before the final component, separators trimmed
  std::string_view last;    // the final component
  bool has_last = false;
};

Split split_last(const std::filesystem::path& p) {
  std::string_view s = trim_tail(p.native());
  if (s.empty() || s == "/") return {};
  if (std::all_of(s.begin(), s.end(), [](char c) { return c == '/'; })) return {};
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return {"", s, true};
  std::string_view prefix = s.substr(0, slash);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) prefix = "/";
  prefix = trim_tail(prefix);
  return {prefix, s.substr(slash + 1), true};
}

bool exists_following_links(const std::filesystem::path& p) {
  // The system would read the path only up to a NUL, which names another
  // file: such a path names nothing (else a free-name search never ends).
  if (p.native().find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> file_name_of(const std::filesystem::path& p) {
  const Split parts = split_last(p);
  if (!parts.has_last || parts.last == "." || parts.last == "..") return std::nullopt;
  return std::string(parts.last);
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  const Split parts = split_last(p);
  if (!parts.has_last) return std::nullopt;
  return std::filesystem::path(std::string(parts.prefix));
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = parent_of(p);
  return parent ? *parent : std::filesystem::path(".");
}

std::string archive_base_name(const std::filesystem::path& p) {
  static constexpr std::array<std::string_view, 15> kSuffixes = {
      ".tar.zst", ".tar.bz2", ".zip.001", ".tar.gz", ".tar.xz", ".7z.001", ".tgz", ".zip",
      ".rar",     ".tar",     ".zst",     ".bz2",    ".7z",     ".gz",     ".xz",
  };
  const auto raw = file_name_of(p);
  if (!raw) return "Extracted";
  const std::string name = lossy_utf8(*raw);
  const std::string lower = unicode_lower(name);
  for (std::string_view suffix : kSuffixes) {
    if (lower.ends_with(suffix)) return name.substr(0, name.size() >= suffix.size() ? name.size() - suffix.size() : 0);
  }
  // The file stem.
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::filesystem::path free_path(const std::filesystem::path& p) {
  if (!exists_following_links(p)) return p;
  const std::filesystem::path parent = parent_or_dot(p);
  const std::string name = file_name_of(p).value_or("");
  for (std::uint64_t n = 2;; ++n) {
    std::filesystem::path candidate = parent / (name + " (" + std::to_string(n) + ")");
    if (!exists_following_links(candidate)) return candidate;
  }
}

io::Result<std::filesystem::path> create_free_folder(const std::filesystem::path& p, const Job& job) {
  const std::filesystem::path parent = parent_or_dot(p);
  const std::string name = file_name_of(p).value_or("");
  std::filesystem::path candidate = p;
  // Every numbered name would reach the system as the same shorter one.
  if (p.native().find('\0') != std::string::npos) return io::fail(io::Error::from_errno(EINVAL));
  for (std::uint64_t n = 2;; ++n) {
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return io::fail(io::Error::last_os_error());
    if (auto ok = check_cancel(job); !ok) return io::fail(ok.error());
    candidate = parent / (name + " (" + std::to_string(n) + ")");
  }
}

}  // namespace pz::app
