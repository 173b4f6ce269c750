// A small pool of joinable threads that run queued tasks. Threads are made
// when work arrives, up to a fixed number; tasks beyond that wait in order.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <vector>

#include "pz/error.hpp"

namespace pz::app {

class TaskPool {
 public:
  using Task = std::move_only_function<void()>;

  // A task the pool did not take, handed back with the reason.
  struct Refused {
    CoreError error;
    Task task;
  };

  // What shutdown does with tasks still waiting in the queue.
  enum class Leftovers { Run, Drop };

  TaskPool(std::size_t max_threads, std::size_t stack_size);
  // Runs what is queued, then joins every thread.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task. It is refused when the pool is shut down, or when no
  // thread exists and none can be made.
  std::expected<void, Refused> submit(Task task);

  // Takes no more tasks, runs or drops the queued ones, and joins every
  // thread. Tasks already running run to their end. Safe to call again.
  void shutdown(Leftovers leftovers);

  // Threads made so far and not yet joined.
  std::size_t threads();

 private:
  static void* thread_main(void* self);
  void work();

  const std::size_t max_threads_;
  const std::size_t stack_size_;
  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<pthread_t> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace pz::app
