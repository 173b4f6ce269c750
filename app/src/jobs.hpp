// The job registry: every long operation runs as a job on a worker thread of
// its own and is polled by id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "job.hpp"

namespace pz::app {

// What a job has come to.
struct JobState {
  enum class Kind { Running, Done, Failed };
  Kind kind = Kind::Running;
  nlohmann::json result;  // Done
  std::string code;       // Failed
  std::string message;    // Failed

  static JobState done(nlohmann::json r) { return {Kind::Done, std::move(r), {}, {}}; }
  static JobState failed(std::string code, std::string message) {
    return {Kind::Failed, nullptr, std::move(code), std::move(message)};
  }
  // {"state": "running"} / {"result": ..., "state": "done"} / {"code", "message", "state": "failed"}
  nlohmann::json to_json() const;
};

// A job's result slot: its state behind a lock of its own.
struct ResultSlot {
  std::mutex lock;
  JobState state;
};
using SlotRef = std::shared_ptr<ResultSlot>;

struct JobEntry {
  std::string kind;
  JobRef job;
  SlotRef state;
};

// A worker's body: the engine work of one job, ending in a result object or
// an engine error.
using JobBody = std::move_only_function<CoreResult<nlohmann::json>(const JobRef&)>;

inline constexpr std::size_t kWorkerStackSize = 2 * 1024 * 1024;

// Starts a detached worker thread that runs `body` with `job` and stores the
// end state into `slot`. Answers the system's error when the thread cannot
// be started (the body is then dropped without running).
std::expected<void, CoreError> spawn(SlotRef slot, JobRef job, JobBody body,
                                     std::size_t stack_size = kWorkerStackSize);

// Worker threads started and not yet ended, in the whole process.
std::size_t live_workers();

class Jobs {
 public:
  // Registers a job of `kind` and starts its worker. Answers the new id, or
  // the error record's source when no worker could be started (the entry is
  // then removed again).
  std::expected<std::uint64_t, CoreError> start(std::string kind, JobBody body);

  // The status object: {"state": "missing"} for an id not held.
  nlohmann::json status(std::uint64_t id);
  void cancel(std::uint64_t id);
  void forget(std::uint64_t id);

 private:
  std::mutex lock_;  // guards map_; taken before any slot lock or Job lock
  std::unordered_map<std::uint64_t, JobEntry> map_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace pz::app
