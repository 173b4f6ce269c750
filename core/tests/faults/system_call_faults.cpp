#include "system_call_faults.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace pz::test {

namespace {

struct Failure {
  int code = 0;
  int first = 0, last = -1;  // the numbers of the calls that fail
  int seen = 0;              // calls since it was set
};

std::mutex g_lock;
std::array<Failure, 5> g_failures;

// Counts a call of `call`; the errno it must fail with, or 0.
int failure_for(Call call) {
  std::lock_guard hold(g_lock);
  Failure& f = g_failures[static_cast<int>(call)];
  if (f.code == 0) return 0;
  ++f.seen;
  return f.seen >= f.first && f.seen <= f.last ? f.code : 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void fail_call(Call call, int code, int nth, int count) {
  std::lock_guard hold(g_lock);
  g_failures[static_cast<int>(call)] = Failure{code, nth, nth + count - 1, 0};
}

void clear_call_failures() {
  std::lock_guard hold(g_lock);
  g_failures = {};
}

}  // namespace pz::test

using pz::test::Call;
using pz::test::failure_for;

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  static const auto real = pz::test::next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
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

int openat(int dir, const char* name, int flags, ...) {
  static const auto real = pz::test::next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE)
    if (const int code = failure_for(Call::TmpFile)) {
      errno = code;
      return -1;
    }
  return real(dir, name, flags, mode);
}

}  // extern "C"
