#include "running_queries.hpp"

#include <algorithm>
#include <utility>

namespace pz::app {

RunningQueries::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), job_(std::move(o.job_)) {}

RunningQueries::Ticket::~Ticket() {
  if (owner_) owner_->end(job_);
}

RunningQueries::Ticket RunningQueries::begin(std::string view) {
  JobRef job = Job::create();
  std::lock_guard lock(lock_);
  if (closed_) job->cancel();
  if (!view.empty())
    for (const Running& r : running_)
      if (r.view == view) r.job->cancel();
  running_.push_back(Running{job, std::move(view)});
  return Ticket(this, std::move(job));
}

void RunningQueries::cancel_all() {
  std::lock_guard lock(lock_);
  closed_ = true;
  for (const Running& r : running_) r.job->cancel();
}

void RunningQueries::end(const JobRef& job) {
  std::lock_guard lock(lock_);
  std::erase_if(running_, [&](const Running& r) { return r.job == job; });
}

}  // namespace pz::app
