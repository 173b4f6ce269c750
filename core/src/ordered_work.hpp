// Work done on several threads whose results come back in the order it was
// given: the writers of ZIP entries and of gzip pieces compress on every core
// and still write their output in order. At most `window` pieces of work are
// held at once (queued, running, or done and waiting to be taken), which
// bounds the memory they hold.
//
// A task that throws (no memory) gives its error in place of its result; a
// pool whose threads could not all start works with those that did, and one
// that has none gives the error of the start in place of every result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "helper_threads.hpp"
#include "io.hpp"

namespace pz {

template <class Result>
class OrderedWork {
 public:
  OrderedWork(unsigned threads, std::size_t window) : window_(window < 1 ? 1 : window) {
    const unsigned wanted = threads < 1 ? 1 : threads;
    workers_.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) {
      auto worker = start_helper_thread([this] { run(); });
      if (worker) workers_.push_back(std::move(*worker));
      else start_error_ = std::move(worker.error());
    }
  }

  // Work not yet started is dropped; work running is waited for.
  ~OrderedWork() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_ready_.notify_all();
    for (auto& w : workers_) w.join();
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  bool has_room() const { return held_.size() < window_; }
  bool empty() const { return held_.empty(); }

  // Queues `task`; call only when has_room().
  void submit(std::function<Result()> task) {
    auto slot = std::make_shared<Slot>();
    held_.push_back(slot);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(slot), std::move(task)});
    }
    work_ready_.notify_one();
  }

  // The result of the oldest work held, waiting for it; call only when not
  // empty(). Its error when the task threw, or when no thread could start.
  io::Result<Result> take() {
    std::shared_ptr<Slot> slot = std::move(held_.front());
    held_.pop_front();
    if (workers_.empty()) return io::fail(*start_error_);
    std::unique_lock lock(mutex_);
    result_ready_.wait(lock, [&] { return slot->result || slot->failure; });
    if (slot->failure) return io::fail(std::move(*slot->failure));
    return std::move(*slot->result);
  }

 private:
  struct Slot {
    std::optional<Result> result;
    std::optional<io::Error> failure;  // the task threw
  };
  struct Queued {
    std::shared_ptr<Slot> slot;
    std::function<Result()> task;
  };

  void run() {
    for (;;) {
      Queued next;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      std::optional<Result> r;
      auto failure = run_helper_work([&] { r.emplace(next.task()); });
      {
        std::lock_guard lock(mutex_);
        if (failure) next.slot->failure = std::move(failure);
        else next.slot->result = std::move(r);
      }
      result_ready_.notify_all();
    }
  }

  const std::size_t window_;
  std::deque<std::shared_ptr<Slot>> held_;  // the taking thread's own list, oldest first

  std::mutex mutex_;
  std::condition_variable work_ready_, result_ready_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::optional<io::Error> start_error_;
  std::vector<std::thread> workers_;
};

}  // namespace pz
