// System calls that fail on demand, for tests of what the program does when
// the file system refuses a step. This test program defines renameat2,
// unlinkat, linkat and openat itself; its definitions come before the C
// library's, and each passes the call on unless a failure is set for it.
#pragma once

namespace pz::test {

enum class Call {
  Exchange,   // renameat2 with RENAME_EXCHANGE
  NoReplace,  // renameat2 with RENAME_NOREPLACE
  Unlink,     // unlinkat of a name in a folder given by its descriptor
  Link,       // linkat
  TmpFile,    // openat with O_TMPFILE
};

// From now on, calls `nth` to `nth + count - 1` of `call` (1: the next one)
// fail with `code`. Counting starts at each call of this function.
void fail_call(Call call, int code, int nth = 1, int count = 1);
// No call fails any more.
void clear_call_failures();

// Clears the failures at the end of a scope.
struct CallFailures {
  CallFailures() = default;
  CallFailures(const CallFailures&) = delete;
  CallFailures& operator=(const CallFailures&) = delete;
  ~CallFailures() { clear_call_failures(); }
};

}  // namespace pz::test
