// File-system steps of extraction that never pass through a symbolic link
// below the destination folder. Archive entries can create links (tar), and
// the destination may hold links already; an entry is written only where its
// path leads without a link in the way. The destination folder itself and the
// folders above it are the user's and are followed as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Marks `dest` as the folder that the running extraction on this thread
// writes under, for as long as the guard lives. The shared writing rules
// (`write_entry_file`, `create_entry_folder`) then walk every path below it
// without following links, whichever format path calls them.
class ExtractRoot {
 public:
  explicit ExtractRoot(std::filesystem::path dest);
  ~ExtractRoot();
  ExtractRoot(const ExtractRoot&) = delete;
  ExtractRoot& operator=(const ExtractRoot&) = delete;
  // The innermost active root of this thread, if any.
  static const std::filesystem::path* current();

 private:
  const std::filesystem::path* previous_;
  std::filesystem::path dest_;
};

// The error for an entry whose path leads through a symbolic link.
io::Error link_in_the_way(const std::string& where);
bool is_link_in_the_way(const io::Error& e);

// The components of `target` below `dest`, or none when `target` does not lie
// strictly below `dest` (lexically).
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& dest,
                                                         const std::filesystem::path& target);

// Opens dest/c1/c2/... one component at a time, never following a link;
// missing folders are created (0o777 before the mask) when `create` is set.
io::Result<FolderFd> open_folder_below(const std::filesystem::path& dest, const std::vector<std::string>& components,
                                       bool create);

// The folder that holds `target` (created when missing) and `target`'s last
// name. Below the active ExtractRoot the folder is reached link-safely;
// elsewhere it is created and opened the ordinary way.
struct Placement {
  FolderFd folder;
  std::string name;
};
io::Result<Placement> place(const std::filesystem::path& target);

// Like `place`, but creates nothing: fails when the folder is missing.
io::Result<Placement> find_placement(const std::filesystem::path& target);

// Creates `target` as a folder with its missing parents, link-safely below
// the active ExtractRoot.
io::Status create_folder(const std::filesystem::path& target);

// Creates (or empties) the regular file `name` in `folder`, 0o666 before the
// mask. A link of that name is removed and replaced by the new file, never
// followed; any other kind of file there (a folder, a FIFO, ...) fails.
io::Result<io::File> create_file_at(const FolderFd& folder, const std::string& name);

// Removes whatever `name` in `folder` is, unless it is a folder; absent is fine.
io::Status remove_non_folder_at(const FolderFd& folder, const std::string& name);

}  // namespace pz::read
