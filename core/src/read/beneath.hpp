// Reaching folders strictly below an open folder without passing through a
// symbolic link. Archive entries can create links (tar), and a destination
// may hold links already; nothing is written where the way leads through one.
#pragma once

#include <span>
#include <string>

#include "io.hpp"

namespace pz::read {

// An open folder descriptor, closed with its owner.
class FolderFd {
 public:
  FolderFd() = default;
  explicit FolderFd(int fd) : fd_(fd) {}
  FolderFd(FolderFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderFd& operator=(FolderFd&& o) noexcept;
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Walk {
  Best,             // the kernel's openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where it has it
  EachComponent,    // one O_NOFOLLOW open per component (also the fallback without openat2)
};

// Opens the folder `from`/c1/c2/... for the components given (each a plain
// name: no "/", no "..", not empty), creating missing ones (0o777 before the
// mask) when `create` is set. A symbolic link on the way fails with the
// LinkInTheWay refusal, `entry` as its subject.
io::Result<FolderFd> open_beneath(int from, std::span<const std::string> components, bool create,
                                  std::string_view entry, Walk walk = Walk::Best);

}  // namespace pz::read
