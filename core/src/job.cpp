#include "job.hpp"

#include <algorithm>

namespace pz {

void Job::set_current(std::string_view name) {
  std::lock_guard lock(current_lock_);
  current_.assign(name);
}

JobProgress Job::snapshot() const {
  JobProgress p;
  p.done = done_.load(std::memory_order_relaxed);
  p.done -= std::min(p.done, pending_.load(std::memory_order_relaxed));
  p.total = total_.load(std::memory_order_relaxed);
  std::lock_guard lock(current_lock_);
  p.current = current_;
  return p;
}

io::Result<std::size_t> Counting::read(std::span<std::uint8_t> buf) {
  if (job_->is_cancelled()) return io::fail(io::Error::cancelled());
  auto n = inner_->read(buf);
  if (n) job_->add_done(*n);
  return n;
}

io::Result<std::size_t> CancelChecked::read(std::span<std::uint8_t> buf) {
  if (job_->is_cancelled()) return io::fail(io::Error::cancelled());
  return inner_->read(buf);
}

io::Result<std::uint64_t> Counting::seek(io::SeekFrom to) {
  auto* s = io::seekable(inner_.get());
  if (!s) return io::fail(io::ErrorKind::Unsupported, "stream is not seekable");
  return s->seek(to);
}

io::Result<std::size_t> Cancellable::read(std::span<std::uint8_t> buf) {
  if (job_.is_cancelled()) return io::fail(io::Error::cancelled());
  return inner_->read(buf.first(std::min(buf.size(), kPiece)));
}

io::Result<std::uint64_t> Cancellable::seek(io::SeekFrom to) {
  auto* s = io::seekable(inner_);
  if (!s) return io::fail(io::ErrorKind::Unsupported, "stream is not seekable");
  return s->seek(to);
}

io::Result<std::size_t> Limited::read(std::span<std::uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) return 0;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  auto n = inner_.read(buf.first(want));
  if (n) remaining_ -= *n;
  return n;
}

}  // namespace pz
