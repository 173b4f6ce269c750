// The progress and cancellation record that every long engine operation is
// given, and the reader wrappers that check and count through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "io.hpp"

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

// Wraps a reader: each read first checks the job's cancel flag (failing with
// the cancellation error without touching the inner reader), then reads, then
// adds the count to `done`. Seeks go straight to the inner reader when it is
// seekable, unchecked and uncounted.
class Counting final : public io::ReadSeek {
 public:
  Counting(io::ReaderBox inner, JobRef job) : inner_(std::move(inner)), job_(std::move(job)) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  io::Result<std::uint64_t> seek(io::SeekFrom to) override;

  io::Reader& inner() { return *inner_; }
  const JobRef& job() const { return job_; }

 private:
  io::ReaderBox inner_;
  JobRef job_;
};

// Wraps a reader like Counting but counts nothing: for inputs whose bytes are
// counted where they are consumed (the 7z writer's encoders count what they
// have compressed, not what was read ahead for them).
class CancelChecked final : public io::Reader {
 public:
  CancelChecked(io::ReaderBox inner, JobRef job) : inner_(std::move(inner)), job_(std::move(job)) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  io::ReaderBox inner_;
  JobRef job_;
};

// A view of at most `limit` bytes over a borrowed reader. At its limit it
// answers end of stream without reading (and so without a cancel check).
class Limited final : public io::Reader {
 public:
  Limited(io::Reader& inner, std::uint64_t limit) : inner_(inner), remaining_(limit) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::uint64_t remaining() const { return remaining_; }

 private:
  io::Reader& inner_;
  std::uint64_t remaining_;
};

// A reader for an operation that keeps no progress (a listing, a preview):
// each read takes at most 64 KiB from the inner reader, the job's cancel flag
// tested first, so that a read of much data, or of data decoded from little,
// stops soon after a cancel. Seeks go straight to the inner reader when it is
// seekable. The inner reader is owned or borrowed; the job is borrowed.
class Cancellable final : public io::ReadSeek {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  Cancellable(io::Reader& inner, const Job& job) : inner_(&inner), job_(job) {}
  Cancellable(io::ReaderBox inner, const Job& job) : owned_(std::move(inner)), inner_(owned_.get()), job_(job) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  io::Result<std::uint64_t> seek(io::SeekFrom to) override;

 private:
  io::ReaderBox owned_;
  io::Reader* inner_;
  const Job& job_;
};

// The check of a job's cancel flag used at an operation's own check points.
inline io::Status check_cancel(const Job& job) {
  if (job.is_cancelled()) return io::fail(io::Error::cancelled());
  return {};
}

}  // namespace pz
