// The naming and writing rules that every format's extraction shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "read.hpp"
#include "read/below_dest.hpp"
#include "utf8.hpp"

namespace pz::read {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;

// Whether anything is at `p`; a symbolic link counts, wherever it points, so
// that no policy ever writes through one.
bool occupied(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The file that write_entry_file last opened on this thread, so that
// discard_partial_file removes only a file that this thread was writing and
// never something else that happens to sit at the path (or behind a link).
struct WrittenFile {
  dev_t dev = 0;
  ino_t ino = 0;
  bool set = false;
};
thread_local WrittenFile last_written;

}  // namespace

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
  std::string n(name);
  for (auto& c : n)
    if (c == '\\') c = '/';
  if (!n.empty() && n.front() == '/') return std::nullopt;
  fs::path out = dest;
  bool appended = false;
  std::size_t start = 0;
  while (start <= n.size()) {
    auto end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    const std::string_view comp(n.data() + start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return std::nullopt;
    out /= fs::path(std::string(comp));
    appended = true;
  }
  if (!appended) return std::nullopt;
  return out;
}

std::optional<fs::path> unique_path(const fs::path& target, Overwrite policy) {
  if (!occupied(target)) return target;
  switch (policy) {
    case Overwrite::Replace: return target;
    case Overwrite::Skip: return std::nullopt;
    case Overwrite::Rename: break;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = target.filename().string();
  std::string stem = name, ext;
  const auto dot = name.rfind('.');
  if (name != ".." && dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (std::uint64_t n = 2;; ++n) {
    fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!occupied(candidate)) return candidate;
  }
}

io::Status write_entry_file(io::Reader& reader, const fs::path& target, const Job& job) {
  auto placed = place(target);
  if (!placed) return io::fail(placed.error());
  last_written = {};
  auto file = create_file_at(placed->folder, placed->name);
  if (!file) return io::fail(file.error());
  if (struct stat st {}; ::fstat(file->fd(), &st) == 0) last_written = {st.st_dev, st.st_ino, true};
  io::BufWriter out(std::make_unique<io::File>(std::move(*file)), kWriteBuffer);
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    if (auto c = check_cancel(job); !c) return c;
    auto n = io::read_some(reader, piece);
    if (!n) return io::fail(n.error());
    if (*n == 0) break;
    if (auto w = io::write_all(out, std::span(piece.data(), *n)); !w) return w;
  }
  if (auto f = out.flush(); !f) return f;
  last_written = {};
  return {};
}

io::Status create_entry_folder(const fs::path& folder) { return create_folder(folder); }

CoreError discard_partial_file(const fs::path& target, const io::Error& error) {
  if (last_written.set) {
    if (auto placed = find_placement(target)) {
      struct stat st {};
      if (::fstatat(placed->folder.fd(), placed->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_dev == last_written.dev && st.st_ino == last_written.ino)
        ::unlinkat(placed->folder.fd(), placed->name.c_str(), 0);
    }
    last_written = {};
  }
  return CoreError::from_io(error);
}

CoreError too_large_error() { return CoreError::other("File is too large to preview"); }

}  // namespace pz::read
