/*
 * Runs the cleanup callbacks handed to free_in_background on one helper thread, in the order they
 * arrive. add() queues a callback and starts the thread when none is running. If no thread can be
 * started, add() runs the callback on the caller instead. run() takes callbacks off the queue
 * under lock_ and calls each one with the lock released. finish() sets ending_ and joins the
 * thread after it has drained the queue.
 */
#include "background_frees.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "helper_threads.hpp"

namespace pz {

namespace {

class BackgroundFrees {
 public:
  ~BackgroundFrees() { finish(); }

  void add(std::function<void()> free) {
    std::unique_lock lock(lock_);
    if (!running_) {
      // When run() has returned, the old thread must still be joined before thread_ is assigned
      // again, because assigning over a joinable std::thread calls std::terminate.
      if (thread_.joinable()) thread_.join();  // it has left run() already
      auto started = start_helper_thread([this] { run(); });
      if (!started) {
        lock.unlock();
        free();
        return;
      }
      thread_ = std::move(*started);
      running_ = true;
      ending_ = false;
    }
    pending_.push_back(std::move(free));
    lock.unlock();
    wake_.notify_one();
  }

  void finish() {
    std::thread ending;
    {
      std::lock_guard lock(lock_);
      if (!thread_.joinable()) return;
      ending_ = true;
      // The thread is moved out so the join happens without lock_ held; run() needs the lock to
      // drain what is left in the queue.
      ending = std::move(thread_);
    }
    wake_.notify_one();
    ending.join();
  }

 private:
  // Frees in the order handed over; ends once asked to and nothing is left.
  void run() {
    std::unique_lock lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || !pending_.empty(); });
      // The queue can be empty here only when ending_ is set, so every callback queued before
      // finish() has already run.
      if (pending_.empty()) {
        running_ = false;
        return;
      }
      std::function<void()> free = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      free();
      lock.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_;
  bool running_ = false;
  bool ending_ = false;
  std::thread thread_;
};

BackgroundFrees& background_frees() {
  static BackgroundFrees frees;
  return frees;
}

}  // namespace

void free_in_background(std::function<void()> free) { background_frees().add(std::move(free)); }

void finish_background_frees() { background_frees().finish(); }

}  // namespace pz
