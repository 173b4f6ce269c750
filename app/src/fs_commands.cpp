#include "fs_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "text.hpp"

namespace pz::app {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls `each(name, stat)` for every entry whose metadata (links not
// followed) can be read. Answers false when the folder cannot be opened.
template <class Each>
bool for_each_entry(const fs::path& folder, Each&& each, int* open_error = nullptr) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) {
    if (open_error) *open_error = errno;
    return false;
  }
  const int fd = ::dirfd(dir.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;  // end of the folder, or an error that ends the listing
    if (is_dot_or_dotdot(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    each(std::string_view(entry->d_name), st);
  }
  return true;
}

std::uint64_t seconds_since_epoch(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::uint64_t tree_size(const fs::path& root) {
  std::uint64_t total = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    for_each_entry(folder, [&](std::string_view name, const struct stat& st) {
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(folder / name);
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    });
  }
  return total;
}

// An environment variable that is set and is valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (lossy_utf8(text) != text) return std::nullopt;
  return text;
}

}  // namespace

nlohmann::ordered_json DirItem::to_json() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["path"] = path;
  out["is_dir"] = is_dir;
  out["size"] = size;
  out["modified"] = modified;
  return out;
}

nlohmann::json PathInfo::to_json() const {
  return nlohmann::json{{"exists", exists}, {"is_dir", is_dir}, {"path", path}, {"size", size}};
}

CoreResult<std::vector<DirItem>> list_dir(const fs::path& folder) {
  std::vector<DirItem> items;
  int open_error = 0;
  const bool opened = for_each_entry(
      folder,
      [&](std::string_view raw_name, const struct stat& st) {
        std::string name = lossy_utf8(raw_name);
        if (name.starts_with('.')) return;
        items.push_back(DirItem{name, path_text(folder / raw_name), S_ISDIR(st.st_mode),
                                static_cast<std::uint64_t>(st.st_size), seconds_since_epoch(st)});
      },
      &open_error);
  if (!opened) return fail(CoreError::from_io(io::Error::from_errno(open_error)));

  struct Keyed {
    bool is_dir;
    std::string lower;
    DirItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) {
    std::string lower = unicode_lower(item.name);
    const bool is_dir = item.is_dir;
    keyed.push_back({is_dir, std::move(lower), std::move(item)});
  }
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;  // bytes compared as unsigned, a prefix first
  });
  std::vector<DirItem> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.item));
  return out;
}

PathInfo path_info(const std::string& path) {
  PathInfo info;
  info.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = info.is_dir ? tree_size(path) : static_cast<std::uint64_t>(st.st_size);
  return info;
}

nlohmann::json platform_info() {
#if defined(__APPLE__)
  constexpr const char* kOs = "macos";
#elif defined(_WIN32)
  constexpr const char* kOs = "windows";
#elif defined(__ANDROID__)
  constexpr const char* kOs = "android";
#else
  constexpr const char* kOs = "linux";
#endif
  std::string home = env_text("HOME").value_or(env_text("USERPROFILE").value_or(""));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::uint64_t threads = online > 0 ? static_cast<std::uint64_t>(online) : 1;
  return nlohmann::json{{"build", kBuildNumber}, {"home", std::move(home)},  {"os", kOs},
                        {"storage_root", ""},    {"threads", threads},       {"version", kVersion}};
}

}  // namespace pz::app
