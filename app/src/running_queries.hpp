// The archive queries under way (listings, previews, destinations, format
// detection), each with the job whose cancel flag ends it early. A query may
// belong to a view, such as a window's archive listing or its preview: the
// next query of that view cancels the one before, whose answer nobody waits
// for any more. Closing the program cancels every query, so that it does not
// wait for them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pz/job.hpp"

namespace pz::app {

class RunningQueries {
 public:
  // One query under way: it leaves the registry when dropped.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    const Job& job() const { return *job_; }
    const JobRef& job_ref() const { return job_; }

   private:
    friend class RunningQueries;
    Ticket(RunningQueries* owner, JobRef job) : owner_(owner), job_(std::move(job)) {}
    RunningQueries* owner_;
    JobRef job_;
  };

  RunningQueries() = default;
  RunningQueries(const RunningQueries&) = delete;
  RunningQueries& operator=(const RunningQueries&) = delete;

  // Registers a new query of `view` (empty: of no view), cancelling the
  // queries of that view under way. Once cancel_all has run, the new query is
  // cancelled from the start.
  Ticket begin(std::string view);

  // Cancels every query under way and every later one.
  void cancel_all();

 private:
  struct Running {
    JobRef job;
    std::string view;
  };
  void end(const JobRef& job);

  std::mutex lock_;  // guards everything below
  std::vector<Running> running_;
  bool closed_ = false;
};

}  // namespace pz::app
