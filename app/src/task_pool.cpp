#include "task_pool.hpp"

#include <utility>

namespace pz::app {

TaskPool::TaskPool(std::size_t max_threads, std::size_t stack_size)
    : max_threads_(max_threads == 0 ? 1 : max_threads), stack_size_(stack_size) {}

TaskPool::~TaskPool() { shutdown(Leftovers::Run); }

void* TaskPool::thread_main(void* self) {
  static_cast<TaskPool*>(self)->work();
  return nullptr;
}

void TaskPool::work() {
  std::unique_lock lock(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closing and nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task owns goes before the next one
    lock.lock();
  }
}

std::expected<void, TaskPool::Refused> TaskPool::submit(Task task) {
  std::unique_lock lock(lock_);
  if (closing_) return std::unexpected(Refused{CoreError::other("The program is closing"), std::move(task)});
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
      rc = pthread_attr_setstacksize(&attr, stack_size_);
      pthread_t thread;
      if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, this);
      if (rc == 0) threads_.push_back(thread);
      pthread_attr_destroy(&attr);
    }
    // With a thread at work already the task can wait for it.
    if (rc != 0 && threads_.empty())
      return std::unexpected(Refused{CoreError::from_io(io::Error::from_errno(rc)), std::move(task)});
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  wake_.notify_one();
  return {};
}

void TaskPool::shutdown(Leftovers leftovers) {
  std::deque<Task> dropped;
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(lock_);
    closing_ = true;
    if (leftovers == Leftovers::Drop) dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: a task may answer as it goes
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

std::size_t TaskPool::threads() {
  std::lock_guard lock(lock_);
  return threads_.size();
}

}  // namespace pz::app
