#include "jobs.hpp"

#include <exception>

#include "command_error.hpp"

namespace pz::app {

namespace {

std::atomic<std::size_t> g_live_workers{0};

JobState run_body(JobBody& body, const JobRef& job) {
  try {
    auto result = body(job);
    if (result) return JobState::done(std::move(*result));
    const CommandError record = to_command_error(result.error());
    return JobState::failed(record.code, record.message);
  } catch (const std::exception& e) {
    // An internal fault must not leave the job running for ever.
    return JobState::failed("other", std::string("Internal error: ") + e.what());
  } catch (...) {
    return JobState::failed("other", "Internal error");
  }
}

JobState cancelled_state() {
  const CommandError record = to_command_error(CoreError::cancelled());
  return JobState::failed(record.code, record.message);
}

// One job's worker: owns the arguments, the Job and the slot until it ends.
struct Worker {
  SlotRef slot;
  JobRef job;
  JobBody body;

  void operator()() {
    // A job cancelled while it waited for a worker never starts its work.
    JobState end = job->is_cancelled() ? cancelled_state() : run_body(body, job);
    body = nullptr;  // the arguments and the Job reference go before the store
    job.reset();
    {
      std::lock_guard lock(slot->lock);
      slot->state = std::move(end);
    }
    slot.reset();
    g_live_workers.fetch_sub(1, std::memory_order_acq_rel);
  }
};

}  // namespace

nlohmann::json JobState::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  switch (kind) {
    case Kind::Running: out["state"] = "running"; break;
    case Kind::Done:
      out["state"] = "done";
      out["result"] = result;
      break;
    case Kind::Failed:
      out["state"] = "failed";
      out["code"] = code;
      out["message"] = message;
      break;
  }
  return out;
}

std::size_t live_workers() { return g_live_workers.load(std::memory_order_acquire); }

std::expected<void, CoreError> JobWorkers::spawn(SlotRef slot, JobRef job, JobBody body) {
  g_live_workers.fetch_add(1, std::memory_order_acq_rel);
  auto queued = pool_.submit(Worker{std::move(slot), std::move(job), std::move(body)});
  if (queued) return {};
  g_live_workers.fetch_sub(1, std::memory_order_acq_rel);
  return std::unexpected(std::move(queued.error().error));
}

Jobs::~Jobs() {
  {
    std::lock_guard lock(lock_);
    for (auto& [id, entry] : map_) entry.job->cancel();
  }
  workers_.join_all();
}

std::expected<std::uint64_t, CoreError> Jobs::start(std::string kind, JobBody body) {
  const std::uint64_t id = next_.fetch_add(1, std::memory_order_relaxed) + 1;
  JobRef job = Job::create();
  auto slot = std::make_shared<ResultSlot>();
  {
    std::lock_guard lock(lock_);
    map_.emplace(id, JobEntry{std::move(kind), job, slot});
  }
  if (auto started = workers_.spawn(std::move(slot), std::move(job), std::move(body)); !started) {
    std::lock_guard lock(lock_);
    map_.erase(id);
    return std::unexpected(std::move(started.error()));
  }
  return id;
}

nlohmann::json Jobs::status(std::uint64_t id) {
  std::lock_guard lock(lock_);
  auto it = map_.find(id);
  if (it == map_.end()) return nlohmann::json{{"state", "missing"}};
  const JobEntry& entry = it->second;
  JobState copy;
  {
    std::lock_guard slot_lock(entry.state->lock);
    copy = entry.state->state;
  }
  nlohmann::json out = copy.to_json();
  const JobProgress progress = entry.job->snapshot();
  out["progress"] = nlohmann::json{{"current", progress.current}, {"done", progress.done}, {"total", progress.total}};
  out["kind"] = entry.kind;
  return out;
}

void Jobs::cancel(std::uint64_t id) {
  std::lock_guard lock(lock_);
  if (auto it = map_.find(id); it != map_.end()) it->second.job->cancel();
}

void Jobs::forget(std::uint64_t id) {
  std::lock_guard lock(lock_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  it->second.job->cancel();
  map_.erase(it);
}

}  // namespace pz::app
