#include "read/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "read/entry_names.hpp"

namespace pz::read {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Cleared the first time the kernel answers that it has no openat2.
std::atomic<bool> kernel_has_openat2{true};

int openat2_beneath(int from, const char* path) {
  open_how how{};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do fd = static_cast<int>(::syscall(SYS_openat2, from, path, &how, sizeof how));
  while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

int open_component(int at, const char* name) {
  int fd;
  do fd = ::openat(at, name, kDirFlags | O_NOFOLLOW);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int at, const char* name) {
  struct stat st {};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

io::Result<FolderFd> walk_each(int from, std::span<const std::string> components, bool create,
                               std::string_view entry) {
  FolderFd dir;
  int at = from;
  for (const std::string& c : components) {
    int fd = open_component(at, c.c_str());
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at, c.c_str(), 0777) != 0 && errno != EEXIST) return io::fail(io::Error::last_os_error());
      fd = open_component(at, c.c_str());
    }
    if (fd < 0) {
      const int code = errno;
      if (is_link_at(at, c.c_str())) return io::fail(refused(Refusal::LinkInTheWay, entry));
      return io::fail(io::Error::from_errno(code));
    }
    dir = FolderFd(fd);
    at = fd;
  }
  if (dir.fd() < 0) {
    const int fd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return io::fail(io::Error::last_os_error());
    dir = FolderFd(fd);
  }
  return dir;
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

io::Result<FolderFd> open_beneath(int from, std::span<const std::string> components, bool create,
                                  std::string_view entry, Walk walk) {
  if (walk == Walk::Best && !components.empty() && kernel_has_openat2.load(std::memory_order_relaxed)) {
    std::string path;
    for (const std::string& c : components) {
      if (!path.empty()) path += '/';
      path += c;
    }
    const int fd = openat2_beneath(from, path.c_str());
    if (fd >= 0) return FolderFd(fd);
    const int code = errno;
    if (code == ENOSYS) {
      kernel_has_openat2.store(false, std::memory_order_relaxed);
    } else if (code == ELOOP || code == EXDEV) {
      return io::fail(refused(Refusal::LinkInTheWay, entry));
    } else if (code != ENOENT || !create) {
      return io::fail(io::Error::from_errno(code));
    }
    // Missing folders are made one component at a time.
  }
  return walk_each(from, components, create, entry);
}

}  // namespace pz::read
