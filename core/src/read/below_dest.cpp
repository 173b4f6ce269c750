#include "read/below_dest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pz::read {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkText = "will not write through the symbolic link ";

thread_local const fs::path* active_root = nullptr;

int open_dir(int at, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd;
  do fd = ::openat(at, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int at, const char* name) {
  struct stat st {};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string joined(const std::vector<std::string>& comps, std::size_t upto) {
  std::string out;
  for (std::size_t i = 0; i <= upto && i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

}  // namespace

FolderFd& FolderFd::operator=(FolderFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FolderFd::~FolderFd() {
  if (fd_ >= 0) ::close(fd_);
}

ExtractRoot::ExtractRoot(fs::path dest) : previous_(active_root), dest_(std::move(dest)) { active_root = &dest_; }
ExtractRoot::~ExtractRoot() { active_root = previous_; }
const fs::path* ExtractRoot::current() { return active_root; }

io::Error link_in_the_way(const std::string& where) {
  return io::Error(io::ErrorKind::InvalidInput, std::string(kLinkText) + "'" + where + "'");
}

bool is_link_in_the_way(const io::Error& e) {
  return e.kind == io::ErrorKind::InvalidInput && e.os_code == 0 && e.text.starts_with(kLinkText);
}

std::optional<std::vector<std::string>> components_below(const fs::path& dest, const fs::path& target) {
  const fs::path rel = target.lexically_normal().lexically_relative(dest.lexically_normal());
  if (rel.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : rel) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

io::Result<FolderFd> open_folder_below(const fs::path& dest, const std::vector<std::string>& components,
                                       bool create) {
  FolderFd dir(open_dir(AT_FDCWD, dest.c_str(), true));
  if (dir.fd() < 0) return io::fail(io::Error::last_os_error());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const char* name = components[i].c_str();
    int fd = open_dir(dir.fd(), name, false);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.fd(), name, 0777) != 0 && errno != EEXIST) return io::fail(io::Error::last_os_error());
      fd = open_dir(dir.fd(), name, false);
    }
    if (fd < 0) {
      const int code = errno;
      if (is_link_at(dir.fd(), name)) return io::fail(link_in_the_way(joined(components, i)));
      return io::fail(io::Error::from_errno(code));
    }
    dir = FolderFd(fd);
  }
  return dir;
}

namespace {

io::Result<Placement> placement(const fs::path& target, bool create) {
  Placement out;
  out.name = target.filename().string();
  if (out.name.empty() || out.name == "." || out.name == "..")
    return io::fail(io::ErrorKind::InvalidInput, "not a file name: " + target.string());
  if (const fs::path* root = ExtractRoot::current()) {
    if (auto comps = components_below(*root, target)) {
      comps->pop_back();
      auto dir = open_folder_below(*root, *comps, create);
      if (!dir) return io::fail(dir.error());
      out.folder = std::move(*dir);
      return out;
    }
  }
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (create) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io::fail(io::from_error_code(ec));
  }
  out.folder = FolderFd(open_dir(AT_FDCWD, parent.c_str(), true));
  if (out.folder.fd() < 0) return io::fail(io::Error::last_os_error());
  return out;
}

}  // namespace

io::Result<Placement> place(const fs::path& target) { return placement(target, true); }
io::Result<Placement> find_placement(const fs::path& target) { return placement(target, false); }

io::Status create_folder(const fs::path& target) {
  if (const fs::path* root = ExtractRoot::current()) {
    if (auto comps = components_below(*root, target)) {
      auto dir = open_folder_below(*root, *comps, true);
      if (!dir) return io::fail(dir.error());
      return {};
    }
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return io::fail(io::from_error_code(ec));
  return {};
}

io::Result<io::File> create_file_at(const FolderFd& folder, const std::string& name) {
  // O_NONBLOCK keeps a FIFO of that name from stalling the open; it is
  // refused below like every other kind of file that is not regular.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(folder.fd(), name.c_str(), flags | O_TRUNC, 0666);
    if (fd < 0 && errno == EINTR) {
      --attempt;
      continue;
    }
    if (fd < 0) {
      const int code = errno;
      if (attempt == 0 && is_link_at(folder.fd(), name.c_str())) {
        if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return io::fail(io::Error::last_os_error());
        continue;
      }
      return io::fail(io::Error::from_errno(code));
    }
    io::File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io::fail(io::Error::last_os_error());
    if (!S_ISREG(st.st_mode)) return io::fail(io::ErrorKind::InvalidInput, "not a regular file: " + name);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
  }
  return io::fail(io::Error::from_errno(ELOOP));
}

io::Status remove_non_folder_at(const FolderFd& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return io::fail(io::Error::last_os_error());
  }
  if (S_ISDIR(st.st_mode)) return io::fail(io::Error::from_errno(EISDIR));
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return io::fail(io::Error::last_os_error());
  return {};
}

}  // namespace pz::read
