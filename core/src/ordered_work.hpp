// Work done on several threads whose results come back in the order it was
// given: the writers of ZIP entries and of gzip pieces compress on every core
// and still write their output in order. At most `window` pieces of work are
// held at once (queued, running, or done and waiting to be taken), which
// bounds the memory they hold.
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

namespace pz {

template <class Result>
class OrderedWork {
 public:
  OrderedWork(unsigned threads, std::size_t window) : window_(window < 1 ? 1 : window) {
    for (unsigned i = 0; i < (threads < 1 ? 1 : threads); ++i) workers_.emplace_back([this] { run(); });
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

  // The result of the oldest work held, waiting for it; call only when not empty().
  Result take() {
    std::shared_ptr<Slot> slot = std::move(held_.front());
    held_.pop_front();
    std::unique_lock lock(mutex_);
    result_ready_.wait(lock, [&] { return slot->result.has_value(); });
    return std::move(*slot->result);
  }

 private:
  struct Slot {
    std::optional<Result> result;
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
      Result r = next.task();
      {
        std::lock_guard lock(mutex_);
        next.slot->result.emplace(std::move(r));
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
  std::vector<std::thread> workers_;
};

}  // namespace pz
