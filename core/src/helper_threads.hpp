// Threads that help a job along: the compressing pools, the read-ahead, the
// decoders that run ahead. An exception that leaves a thread's function ends
// the whole process, so a helper never lets one out: starting a thread can
// fail (the system has no thread or no memory to give), and so can the work
// on one (no memory); both become error values that end the job, not the
// process.
#pragma once

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "io.hpp"

namespace pz {

namespace helper_detail {
bool take_failed_start();
void throw_if_work_should_fail();
io::Error start_error(int code);
io::Error current_exception_error() noexcept;
}  // namespace helper_detail

// A thread running `body`, or why none could be started.
template <class Body>
io::Result<std::thread> start_helper_thread(Body&& body) noexcept {
  if (helper_detail::take_failed_start()) return io::fail(helper_detail::start_error(EAGAIN));
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    return io::fail(helper_detail::start_error(e.code().value()));
  } catch (...) {
    return io::fail(helper_detail::current_exception_error());
  }
}

// Runs one piece of a helper thread's work: an exception it throws is
// returned as its error (no memory: the system's "Cannot allocate memory").
template <class Work>
std::optional<io::Error> run_helper_work(Work&& work) noexcept {
  try {
    helper_detail::throw_if_work_should_fail();
    std::forward<Work>(work)();
    return std::nullopt;
  } catch (...) {
    return helper_detail::current_exception_error();
  }
}

namespace testing {
// The next `count` helper thread starts fail as when the system has no
// thread to give.
void fail_helper_thread_starts(unsigned count);
// The next `count` pieces of helper work fail as when memory runs out.
void fail_helper_work(unsigned count);
}  // namespace testing

}  // namespace pz
