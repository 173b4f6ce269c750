/*
 * Supports the helper threads' error handling with two shared atomic counters that tests set.
 * While a counter is above zero, the next thread start or piece of work is failed on purpose and
 * the counter drops by one. A caught exception is turned into an io::Error.
 */
#include "helper_threads.hpp"

#include <atomic>
#include <new>

namespace pz {

namespace {

std::atomic<unsigned> g_failing_starts{0};
std::atomic<unsigned> g_failing_work{0};

// Takes one from `counter` unless it is 0; true when it took one.
bool take_one(std::atomic<unsigned>& counter) {
  // Relaxed order suffices because the counter guards no other data.
  unsigned left = counter.load(std::memory_order_relaxed);
  while (left > 0)
    if (counter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace

namespace helper_detail {

bool take_failed_start() { return take_one(g_failing_starts); }

void throw_if_work_should_fail() {
  if (take_one(g_failing_work)) throw std::bad_alloc();
}

io::Error start_error(int code) {
  io::Error e = io::Error::from_errno(code);
  e.text = "cannot start a thread: " + e.text;
  return e;
}

io::Error current_exception_error() noexcept {
  try {
    // Rethrows the exception being handled, so this may only be called from inside a catch block.
    throw;
  } catch (const std::bad_alloc&) {
    return io::Error::from_errno(ENOMEM);
  } catch (const std::exception& e) {
    return io::Error(io::ErrorKind::Other, e.what());
  } catch (...) {
    return io::Error(io::ErrorKind::Other, "internal error");
  }
}

}  // namespace helper_detail

namespace testing {
void fail_helper_thread_starts(unsigned count) { g_failing_starts.store(count, std::memory_order_relaxed); }
void fail_helper_work(unsigned count) { g_failing_work.store(count, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace pz
