// The definitions below stand in for the C library's own: its fortified
// inline wrappers would clash with them.
#undef _FORTIFY_SOURCE
#include "system_call_faults.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace pz::test {

namespace {

// One failure per `Call`. A `code` of 0 means nothing is set, and calls are then not counted.
// `first` and `last` are 1-based numbers counted in `seen`, and the default `last` of -1 makes no
// call fail. Example: `fail_call(Write, ENOSPC, 3, 2)` sets `first` 3 and `last` 4, so the third
// and fourth counted writes fail and every later one goes through.
struct Failure {
  int code = 0;
  int first = 0, last = -1;  // the numbers of the calls that fail
  int seen = 0;              // calls since it was set
};

// Guards `g_failures`, `g_free_room` and `g_opened`. The replaced calls take it from any thread of
// the process.
std::mutex g_lock;
// Indexed by the value of `Call`, one slot for each of its seven members.
std::array<Failure, 7> g_failures;
// Each prefix ends in "/" so "/tmp/a/" does not match "/tmp/ab". `fstatvfs` applies the entries in
// order, so a later matching entry overrides an earlier one.
std::vector<std::pair<std::string, std::uint64_t>> g_free_room;  // folder + "/", bytes

// Atomic so that `note_open` can return without taking `g_lock` when no `OpenCount` lives.
std::atomic<bool> g_counting{false};
std::map<FileId, OpenedFile> g_opened;  // under g_lock

// Counts a call of `call`; the errno it must fail with, or 0.
int failure_for(Call call) {
  std::lock_guard hold(g_lock);
  Failure& f = g_failures[static_cast<int>(call)];
  // Counting starts only once a failure is set, so `nth` counts from the `fail_call` that set it.
  if (f.code == 0) return 0;
  ++f.seen;
  return f.seen >= f.first && f.seen <= f.last ? f.code : 0;
}

template <class F>
F next(const char* name) {
  // `RTLD_NEXT` finds the next definition after this program's own, the C library's, so each
  // replacement can pass its call on.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// What /proc/self/fd says of `fd`: the path it was opened by, or for an
// unnamed file its folder, "/#" and its inode, and " (deleted)".
std::string link_of(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // `readlink` adds no terminating zero, so the string is built from its `n` bytes. A failure
  // gives an empty string, and a link longer than 4096 bytes is cut short.
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// Counts a successful open, while an OpenCount lives.
void note_open(int fd, int flags) {
  if (fd < 0 || !g_counting.load()) return;
  // `fstat` and `readlink` may change `errno`; the caller of open sees the value the real open
  // left.
  const int saved = errno;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    std::lock_guard hold(g_lock);
    // The first open of a device and inode creates a zeroed entry.
    OpenedFile& file = g_opened[FileId{st.st_dev, st.st_ino}];
    // A file made now is a new one, also where its inode's number served a
    // file that is gone.
    if ((flags & O_TMPFILE) == O_TMPFILE) file = OpenedFile{.opens = 0, .made = true, .unnamed = false, .where = {}};
    ++file.opens;
    // Only the first open of a file without links records `where`.
    if (st.st_nlink == 0 && !file.unnamed) {
      file.unnamed = true;
      file.where = link_of(fd);
    }
  }
  errno = saved;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Opens by the C library's `name` (an open or an openat), failing O_TMPFILE
// opens on demand and counting the rest.
template <class... Args>
int open_through(const char* name, int flags, mode_t mode, Args... args) {
  if ((flags & O_TMPFILE) == O_TMPFILE)
    if (const int code = failure_for(Call::TmpFile)) {
      errno = code;
      return -1;
    }
  using Real = int (*)(Args..., int, ...);
  // `Real` puts the forwarded arguments before `flags`, matching open(path, flags, ...) and
  // openat(dir, name, flags, ...). The mode is always passed on, and open ignores it without
  // `O_CREAT` or `O_TMPFILE`.
  const int fd = next<Real>(name)(args..., flags, mode);
  note_open(fd, flags);
  return fd;
}

}  // namespace

void fake_free_room(const std::filesystem::path& folder, std::uint64_t bytes) {
  // `weakly_canonical` resolves links so the prefix matches the resolved paths that /proc/self/fd
  // reports, even for a folder that does not exist yet.
  const std::string prefix = std::filesystem::weakly_canonical(folder).native() + "/";
  std::lock_guard hold(g_lock);
  g_free_room.emplace_back(prefix, bytes);
}

OpenCount::OpenCount() {
  // Clears the old entries before counting starts, so a new count never shows opens from before
  // it.
  restart();
  g_counting.store(true);
}

OpenCount::~OpenCount() { g_counting.store(false); }

void OpenCount::restart() {
  std::lock_guard hold(g_lock);
  g_opened.clear();
}

std::uint64_t OpenCount::of(const std::filesystem::path& path) const {
  struct stat st;
  // `stat` follows links. A path that does not exist, or a file never opened, gives 0; opens by
  // any name of the same inode count together.
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::lock_guard hold(g_lock);
  const auto it = g_opened.find(FileId{st.st_dev, st.st_ino});
  return it == g_opened.end() ? 0 : it->second.opens;
}

std::map<FileId, OpenedFile> OpenCount::files() const {
  std::lock_guard hold(g_lock);
  return g_opened;
}

void fail_call(Call call, int code, int nth, int count) {
  std::lock_guard hold(g_lock);
  // `seen` is set back to 0, so each call starts numbering again. A `count` below 1 makes `last`
  // smaller than `first`, and then no call fails.
  g_failures[static_cast<int>(call)] = Failure{code, nth, nth + count - 1, 0};
}

void clear_call_failures() {
  std::lock_guard hold(g_lock);
  // Leaves `g_opened` as it is; only an `OpenCount` clears it.
  g_failures = {};
  g_free_room.clear();
}

}  // namespace pz::test

using pz::test::Call;
using pz::test::failure_for;

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  static const auto real = pz::test::next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  // `RENAME_EXCHANGE` is checked first. A rename with neither flag never fails and is not counted.
  const int code = (flags & RENAME_EXCHANGE)    ? failure_for(Call::Exchange)
                   : (flags & RENAME_NOREPLACE) ? failure_for(Call::NoReplace)
                                                : 0;
  if (code) {
    errno = code;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* name, int flags) noexcept {
  static const auto real = pz::test::next<int (*)(int, const char*, int)>("unlinkat");
  // Only names given relative to a folder descriptor are counted; `AT_FDCWD` calls go through
  // without moving the count.
  if (const int code = dir == AT_FDCWD ? 0 : failure_for(Call::Unlink)) {
    errno = code;
    return -1;
  }
  return real(dir, name, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  static const auto real = pz::test::next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (const int code = failure_for(Call::Link)) {
    errno = code;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pz::test::mode_argument(flags, args);
  va_end(args);
  return pz::test::open_through("open", flags, mode, path);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pz::test::mode_argument(flags, args);
  va_end(args);
  return pz::test::open_through("open64", flags, mode, path);
}

// These two-argument entry points take no mode, so 0 goes on to the plain open or open64.
int __open_2(const char* path, int flags) { return pz::test::open_through("open", flags, 0, path); }
int __open64_2(const char* path, int flags) { return pz::test::open_through("open64", flags, 0, path); }

int openat(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pz::test::mode_argument(flags, args);
  va_end(args);
  return pz::test::open_through("openat", flags, mode, dir, name);
}

int openat64(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pz::test::mode_argument(flags, args);
  va_end(args);
  return pz::test::open_through("openat64", flags, mode, dir, name);
}

int __openat_2(int dir, const char* name, int flags) { return pz::test::open_through("openat", flags, 0, dir, name); }
int __openat64_2(int dir, const char* name, int flags) {
  return pz::test::open_through("openat64", flags, 0, dir, name);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = pz::test::next<ssize_t (*)(int, const void*, size_t)>("write");
  // Descriptors 0 to 2 are never counted, so writes to the standard streams neither fail nor move
  // the count.
  if (const int code = fd > 2 ? failure_for(Call::Write) : 0) {
    errno = code;
    return -1;
  }
  return real(fd, data, size);
}

ssize_t copy_file_range(int in, loff_t* in_at, int out, loff_t* out_at, size_t length, unsigned int flags) {
  using Real = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int);
  static const auto real = pz::test::next<Real>("copy_file_range");
  if (const int code = failure_for(Call::CopyRange)) {
    errno = code;
    return -1;
  }
  return real(in, in_at, out, out_at, length, flags);
}

int fstatvfs(int fd, struct statvfs* room) noexcept {
  static const auto real = pz::test::next<int (*)(int, struct statvfs*)>("fstatvfs");
  const int result = real(fd, room);
  // When the real call fails, its result is returned and nothing is made up.
  if (result != 0) return result;
  const std::string where = pz::test::link_of(fd);
  std::lock_guard hold(pz::test::g_lock);
  for (const auto& [folder, bytes] : pz::test::g_free_room)
    if (where.starts_with(folder) && room->f_frsize != 0) room->f_bavail = room->f_bfree = bytes / room->f_frsize;
  return result;
}

}  // extern "C"
