// The progress and cancellation record that every long engine operation is
// given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pz/io.hpp"

namespace pz {

// A copy of a Job at one moment.
struct JobProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string current;
};

// Shared (by std::shared_ptr) between the back end's registry, the worker
// thread and the running engine operation. All atomics are relaxed.
class Job {
 public:
  // A new job: done 0, total 0, current "", not cancelled.
  static std::shared_ptr<Job> create() { return std::make_shared<Job>(); }

  void set_current(std::string_view name);
  // Reads done (less what is pending), then total, then current under its
  // lock: not one consistent cut.
  JobProgress snapshot() const;

  void add_done(std::uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  void set_done(std::uint64_t v) { done_.store(v, std::memory_order_relaxed); }
  void set_total(std::uint64_t v) { total_.store(v, std::memory_order_relaxed); }
  std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

  // Bytes already counted in `done` that a compressor has taken in but not yet
  // compressed; snapshots leave them out, so progress follows the compression.
  void set_pending(std::uint64_t v) { pending_.store(v, std::memory_order_relaxed); }

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> pending_{0};
  mutable std::mutex current_lock_;
  std::string current_;
  std::atomic<bool> cancelled_{false};
};

using JobRef = std::shared_ptr<Job>;

// The check of a job's cancel flag used at an operation's own check points.
inline io::Status check_cancel(const Job& job) {
  if (job.is_cancelled()) return io::fail(io::Error::cancelled());
  return {};
}

}  // namespace pz
