// System calls that fail on demand or are watched, for tests of what the
// program does when the file system refuses a step, and of how often it
// opens a file. This test program defines renameat2, unlinkat, linkat,
// copy_file_range, fstatvfs, write and the open and openat calls itself; its
// definitions come before the C library's (for the engine and for the
// libraries it loads, such as the UnRAR library), and each passes the call
// on unless a failure is set for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace pz::test {

enum class Call {
  Exchange,   // renameat2 with RENAME_EXCHANGE
  NoReplace,  // renameat2 with RENAME_NOREPLACE
  Unlink,     // unlinkat of a name in a folder given by its descriptor
  Link,       // linkat
  TmpFile,    // open or openat with O_TMPFILE
  CopyRange,  // copy_file_range
  Write,      // write to a descriptor other than the standard streams (0, 1, 2)
};

// From now on, calls `nth` to `nth + count - 1` of `call` (1: the next one)
// fail with `code`. Counting starts at each call of this function.
void fail_call(Call call, int code, int nth = 1, int count = 1);
// From now on, the file system of the unnamed files made in `folder` says
// that it has `bytes` of free room (fstatvfs).
void fake_free_room(const std::filesystem::path& folder, std::uint64_t bytes);
// No call fails any more, and no file system has a made-up free room.
void clear_call_failures();

// Clears the failures at the end of a scope.
struct CallFailures {
  CallFailures() = default;
  CallFailures(const CallFailures&) = delete;
  CallFailures& operator=(const CallFailures&) = delete;
  ~CallFailures() { clear_call_failures(); }
};

// A file that was opened, known by its device and inode.
using FileId = std::pair<dev_t, ino_t>;
struct OpenedFile {
  std::uint64_t opens = 0;
  bool made = false;  // made by one of these opens, unnamed (O_TMPFILE)
  // The file had no name when it was opened (an unnamed file, opened
  // through /proc/self/fd); `where` is then what /proc/self/fd says of it:
  // its folder, "/#" and its inode, and " (deleted)".
  bool unnamed = false;
  std::string where;
};

// Counts the successful opens of files by every part of the program (open,
// openat and their variants; not fopen) while it lives; one at a time.
class OpenCount {
 public:
  OpenCount();
  ~OpenCount();
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

  // Opens of the file at `path` (links followed) so far.
  std::uint64_t of(const std::filesystem::path& path) const;
  // Every file opened so far.
  std::map<FileId, OpenedFile> files() const;
  // Starts the count again from nothing.
  void restart();
};

}  // namespace pz::test
