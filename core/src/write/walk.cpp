#include "write/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "write/path_text.hpp"

namespace pz::write {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The folder is the error's subject, shown after the system's words and
// never read by the rules that pick a kind or a friendly text.
CoreError walk_error(const fs::path& path, int code) {
  CoreError e = CoreError::io(io::Error::from_errno(code).text);
  e.subject = lossy_utf8(path.native());
  return e;
}

// The entry name: the walked path's text relative to the input's parent,
// with backslashes turned into slashes.
std::string entry_name(std::string_view raw) {
  std::string name = lossy_utf8(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::string child_name(const std::string& parent, const std::string& file_name) {
  if (!parent.empty() && parent.back() == '/') return parent + file_name;
  return parent + "/" + file_name;
}

enum class Kind { Folder, File, Other };

struct Child {
  std::string file_name;
  Kind kind;
  std::uint64_t size;
};

Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Folder;
  if (S_ISREG(mode)) return Kind::File;
  return Kind::Other;
}

// Lists a folder without following links inside it; entries sorted by the
// raw bytes of their names.
CoreResult<std::vector<Child>> list_folder(const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(walk_error(folder, errno));
  std::vector<Child> children;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(walk_error(folder, errno));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = folder / name;
    struct stat st;
    const bool have_stat = ::lstat(child.c_str(), &st) == 0;
    Kind kind;
    if (e->d_type == DT_DIR) kind = Kind::Folder;
    else if (e->d_type == DT_REG) kind = Kind::File;
    else if (e->d_type != DT_UNKNOWN) kind = Kind::Other;
    else if (have_stat) kind = kind_of_mode(st.st_mode);
    else return fail(walk_error(child, errno));
    const std::uint64_t size = kind == Kind::File && have_stat ? static_cast<std::uint64_t>(st.st_size) : 0;
    children.push_back({name, kind, size});
  }
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.file_name < b.file_name; });
  return children;
}

CoreStatus walk_folder(const fs::path& folder, const std::string& name, std::vector<Item>& items) {
  auto children = list_folder(folder);
  if (!children) return fail(children.error());
  for (const Child& c : *children) {
    if (c.kind == Kind::Other) continue;
    const fs::path path = folder / c.file_name;
    const std::string item_name = child_name(name, entry_name(c.file_name));
    if (c.kind == Kind::File) {
      items.push_back({item_name, path, c.size, false});
      continue;
    }
    items.push_back({item_name, path, 0, true});
    if (auto ok = walk_folder(path, item_name, items); !ok) return ok;
  }
  return {};
}

bool is_folder_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CoreResult<std::vector<Item>> walk_inputs(const std::vector<fs::path>& inputs) {
  std::vector<Item> items;
  for (const fs::path& input : inputs) {
    const auto comps = path_components(input.native());
    if (is_folder_following_links(input)) {
      // Named relative to the parent folder: the last component; the whole
      // path when there is no parent (the root folder).
      const bool has_parent = !comps.empty() && comps.back().kind != PathComponent::Kind::Root;
      const std::string name = entry_name(has_parent ? comps.back().text : input.native());
      items.push_back({name, input, 0, true});
      if (auto ok = walk_folder(input, name, items); !ok) return fail(ok.error());
      continue;
    }
    struct stat st;
    if (::stat(input.c_str(), &st) != 0) return fail(CoreError::from_io(io::Error::last_os_error()));
    const auto last = last_normal_name(input);
    items.push_back({last ? lossy_utf8(*last) : std::string(), input, static_cast<std::uint64_t>(st.st_size), false});
  }
  return items;
}

}  // namespace pz::write
