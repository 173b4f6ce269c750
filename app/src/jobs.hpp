// The job registry: every long operation runs as a job on one of a few
// worker threads and is polled by id.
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

#include "pz/error.hpp"
#include "pz/job.hpp"
#include "task_pool.hpp"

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
// Jobs that run at once; later ones wait, "running" with zero progress, until
// a worker is free.
inline constexpr std::size_t kMaxRunningJobs = 4;

// The job worker threads: joinable, made as jobs arrive, at most
// `max_running` of them.
class JobWorkers {
 public:
  explicit JobWorkers(std::size_t max_running = kMaxRunningJobs, std::size_t stack_size = kWorkerStackSize)
      : pool_(max_running, stack_size) {}

  // Queues a worker that runs `body` with `job` and stores the end state into
  // `slot`. Answers the system's error when no worker thread exists and none
  // can be started (the body is then dropped without running).
  std::expected<void, CoreError> spawn(SlotRef slot, JobRef job, JobBody body);

  // Runs the queued jobs (cancelled ones end at once) and joins every worker.
  void join_all() { pool_.shutdown(TaskPool::Leftovers::Run); }

 private:
  TaskPool pool_;
};

// Jobs queued or running and not yet ended, in the whole process.
std::size_t live_workers();

class Jobs {
 public:
  explicit Jobs(std::size_t max_running = kMaxRunningJobs) : workers_(max_running) {}
  // Cancels every registered job (forgotten ones are cancelled already) and
  // joins the workers.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Registers a job of `kind` and queues its worker. Answers the new id, or
  // the error record's source when no worker could be started (the entry is
  // then removed again).
  std::expected<std::uint64_t, CoreError> start(std::string kind, JobBody body);

  // The status object: {"state": "missing"} for an id not held.
  nlohmann::json status(std::uint64_t id);
  void cancel(std::uint64_t id);
  // Cancels the job, then removes it: nobody could cancel it afterwards.
  void forget(std::uint64_t id);

 private:
  std::mutex lock_;  // guards map_; taken before any slot lock or Job lock
  std::unordered_map<std::uint64_t, JobEntry> map_;
  std::atomic<std::uint64_t> next_{0};
  JobWorkers workers_;  // last: joined before the map goes
};

}  // namespace pz::app
