#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "jobs.hpp"
#include "options.hpp"
#include "test_support.hpp"

namespace pz::app {
namespace {

using test::expect_json;
using test::expect_text_error;
using test::invoke;
using nlohmann::json;

// A job body that waits until it is released or cancelled, like an engine
// operation that checks its cancel flag.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> entered{false};

  JobBody body(json result) {
    return [this, result = std::move(result)](const JobRef& job) -> CoreResult<json> {
      entered = true;
      while (!open) {
        if (auto ok = check_cancel(*job); !ok) return fail(CoreError::from_io(ok.error()));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      job->set_total(10);
      job->add_done(7);
      job->set_current("a/b.txt");
      return result;
    };
  }
};

std::uint64_t start_gated(AppState& state, Gate& gate, std::string kind, json result = json::object()) {
  auto id = state.jobs.start(std::move(kind), gate.body(std::move(result)));
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

TEST(JobRegistry, StatusShapesFromRunningToDone) {
  AppState state({});
  Gate gate;
  const auto id = start_gated(state, gate, "extract", json{{"dest", "/x"}, {"failed", json::array()}});
  EXPECT_EQ(id, 1u);
  expect_json(invoke(state, "job_status", {{"id", id}}),
              R"({"kind":"extract","progress":{"current":"","done":0,"total":0},"state":"running"})");
  gate.open = true;
  test::wait_for_job(state, id);
  const std::string done =
      R"({"kind":"extract","progress":{"current":"a/b.txt","done":7,"total":10},"result":{"dest":"/x","failed":[]},"state":"done"})";
  expect_json(invoke(state, "job_status", {{"id", id}}), done);
  // Cancelling a finished job changes nothing; the result stays until forgotten.
  expect_json(invoke(state, "cancel_job", {{"id", id}}), "null");
  expect_json(invoke(state, "job_status", {{"id", id}}), done);
  expect_json(invoke(state, "forget_job", {{"id", id}}), "null");
  expect_json(invoke(state, "job_status", {{"id", id}}), R"({"state":"missing"})");
  test::wait_for_workers();
}

TEST(JobRegistry, CancelEndsAsFailedCancelled) {
  AppState state({});
  Gate gate;
  const auto id = start_gated(state, gate, "test");
  expect_json(invoke(state, "cancel_job", {{"id", id}}), "null");
  test::wait_for_job(state, id);
  expect_json(invoke(state, "job_status", {{"id", id}}),
              R"({"code":"cancelled","kind":"test","message":"Cancelled","progress":{"current":"","done":0,"total":0},"state":"failed"})");
  test::wait_for_workers();
}

TEST(JobRegistry, ForgetCancelsARunningJob) {
  AppState state({});
  Gate gate;
  std::atomic<bool> finished{false};
  auto id = state.jobs.start("split", [&](const JobRef& job) -> CoreResult<json> {
    auto r = gate.body(json::object())(job);
    finished = r.has_value();
    return r;
  });
  ASSERT_TRUE(id);
  while (!gate.entered) std::this_thread::yield();
  expect_json(invoke(state, "forget_job", {{"id", *id}}), "null");
  expect_json(invoke(state, "job_status", {{"id", *id}}), R"({"state":"missing"})");
  test::wait_for_workers();  // the gate stays shut: only the cancel ends it
  EXPECT_FALSE(finished);
}

// Jobs beyond the cap wait as "running" with zero progress and start when a
// worker is free; at most the cap run at once.
TEST(JobRegistry, RunningJobsAreCapped) {
  Jobs jobs(2);
  std::atomic<int> running{0}, most{0}, ran{0};
  std::atomic<bool> open{false};
  auto body = [&](const JobRef& job) -> CoreResult<json> {
    const int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
    ++ran;
    while (!open && !job->is_cancelled()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    job->add_done(1);
    --running;
    return json::object();
  };
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(jobs.start("test", body).value_or(0));
  while (ran < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(jobs.status(ids[4]).dump(),
            R"({"kind":"test","progress":{"current":"","done":0,"total":0},"state":"running"})");
  open = true;
  test::wait_for_workers();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(most, 2);
  for (auto id : ids) EXPECT_EQ(jobs.status(id)["state"], "done");
}

// A job cancelled while it waits for a worker ends as cancelled.
TEST(JobRegistry, CancelWhileQueued) {
  Jobs jobs(1);
  Gate gate;
  const auto first = jobs.start("test", gate.body(json::object())).value_or(0);
  const auto queued = jobs.start("test", gate.body(json::object())).value_or(0);
  while (!gate.entered) std::this_thread::yield();
  jobs.cancel(queued);
  gate.open = true;
  test::wait_for_workers();
  EXPECT_EQ(jobs.status(first)["state"], "done");
  EXPECT_EQ(jobs.status(queued)["code"], "cancelled");
}

// Closing the registry cancels what runs, registered or forgotten, and waits
// for every worker to end.
TEST(JobRegistry, WorkersAreCancelledAndJoinedAtExit) {
  Gate gate;
  std::atomic<int> started{0}, ended{0};
  auto counted = [&](const JobRef& job) -> CoreResult<json> {
    ++started;
    auto r = gate.body(json::object())(job);
    ++ended;
    return r;
  };
  {
    Jobs jobs(2);
    const auto kept = jobs.start("extract", counted).value_or(0);
    const auto forgotten = jobs.start("extract", counted).value_or(0);
    jobs.start("extract", counted);  // waits in the queue
    ASSERT_NE(kept, 0u);
    jobs.forget(forgotten);
    while (!gate.entered) std::this_thread::yield();
  }
  EXPECT_GE(started, 1);
  EXPECT_EQ(ended, started);
  EXPECT_EQ(live_workers(), 0u);
  EXPECT_FALSE(gate.open);
}

TEST(JobRegistry, AWorkerThatThrowsEndsAsFailed) {
  AppState state({});
  auto id = state.jobs.start("join", [](const JobRef&) -> CoreResult<json> { throw std::runtime_error("boom"); });
  ASSERT_TRUE(id);
  auto status = test::wait_for_job(state, *id);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["code"], "other");
  EXPECT_EQ(status["message"], "Internal error: boom");
  test::wait_for_workers();
}

TEST(JobRegistry, AWorkerThatCannotStartIsReported) {
  auto slot = std::make_shared<ResultSlot>();
  bool ran = false;
  // A stack below the system minimum cannot be set up.
  JobWorkers workers(1, 1);
  auto started = workers.spawn(slot, Job::create(), [&](const JobRef&) -> CoreResult<json> {
    ran = true;
    return json();
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, CoreError::Kind::Io);
  EXPECT_FALSE(ran);
  EXPECT_EQ(slot->state.kind, JobState::Kind::Running);
}

TEST(JobRegistry, RefusedStartsUseNoId) {
  AppState state({});
  pz::test::TempDir dir;
  const std::string missing = (dir / "missing.zip").string();
  expect_json(invoke(state, "start_test", {{"path", missing}}), "1");
  expect_text_error(invoke(state, "start_split", {{"path", missing}, {"partMb", -1}}),
                    "invalid args `partMb` for command `start_split`: invalid value: integer `-1`, expected u64");
  expect_text_error(invoke(state, "start_split", json::parse(R"({"path":"x","partMb":1.5})")),
                    "invalid args `partMb` for command `start_split`: invalid type: floating point `1.5`, expected u64");
  expect_text_error(invoke(state, "start_extract", {{"path", missing}, {"dest", "d"}}),
                    "invalid args `options` for command `start_extract`: command start_extract missing required key options");
  expect_json(invoke(state, "start_test", {{"path", missing}, {"password", nullptr}}), "2");
  expect_json(invoke(state, "start_repair", {{"path", missing}}), "3");
  expect_json(invoke(state, "start_join", {{"path", missing}}), "4");
  for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(test::wait_for_job(state, id)["state"], "failed");
  EXPECT_EQ(test::wait_for_job(state, 1)["kind"], "test");
  EXPECT_EQ(test::wait_for_job(state, 3)["kind"], "repair");
  EXPECT_EQ(test::wait_for_job(state, 4)["kind"], "join");
  test::wait_for_workers();
}

// Many jobs started, polled, cancelled and forgotten from several threads.
TEST(JobRegistry, ConcurrentUse) {
  AppState state({});
  constexpr int kThreads = 6;
  constexpr int kJobsPerThread = 25;
  std::atomic<int> started{0}, finished{0};
  auto body = [&](const JobRef& job) -> CoreResult<json> {
    ++started;
    for (int i = 0; i < 2000; ++i) {
      if (auto ok = check_cancel(*job); !ok) {
        ++finished;
        return fail(CoreError::from_io(ok.error()));
      }
      job->add_done(1);
      if (i % 100 == 0) job->set_current("item " + std::to_string(i));
      if (i % 50 == 0) std::this_thread::yield();
    }
    ++finished;
    return json{{"ok", 1}};
  };
  std::vector<std::vector<std::uint64_t>> kept(kThreads);
  std::vector<std::uint64_t> never_cancelled;
  std::mutex never_cancelled_lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobsPerThread; ++j) {
        auto id = state.jobs.start("test", body);
        ASSERT_TRUE(id);
        invoke(state, "job_status", {{"id", *id}});
        if (j % 3 == 0) invoke(state, "cancel_job", {{"id", *id}});
        if (j % 3 == 1) {
          invoke(state, "forget_job", {{"id", *id}});
        } else {
          kept[t].push_back(*id);
        }
        if (j % 3 == 2) {
          std::lock_guard lock(never_cancelled_lock);
          never_cancelled.push_back(*id);
        }
        invoke(state, "job_status", {{"id", *id - 1}});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    for (auto id : kept[t]) {
      ids.insert(id);
      auto status = test::wait_for_job(state, id);
      EXPECT_TRUE(status["state"] == "done" || status["code"] == "cancelled") << status.dump();
      if (std::ranges::find(never_cancelled, id) != never_cancelled.end()) {
        EXPECT_EQ(status["state"], "done");
      }
      invoke(state, "forget_job", {{"id", id}});
    }
  }
  test::wait_for_workers();
  // Every body that started ran to its end; those cancelled while they waited
  // for a worker never started.
  EXPECT_EQ(finished, started);
  EXPECT_GE(static_cast<std::size_t>(started), never_cancelled.size());
  // Ids are unique and dense over all starts.
  auto last = state.jobs.start("test", body);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, static_cast<std::uint64_t>(kThreads * kJobsPerThread + 1));
  test::wait_for_job(state, *last);
  test::wait_for_workers();
}

}  // namespace
}  // namespace pz::app
