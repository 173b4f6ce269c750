#include "read_ahead.hpp"

#include <algorithm>
#include <cstring>

#include "helper_threads.hpp"

namespace pz {

ReadAhead::ReadAhead(io::ReaderBox inner, std::size_t piece, std::size_t pieces)
    : inner_(std::move(inner)), piece_size_(std::max<std::size_t>(piece, 1)), max_pieces_(std::max<std::size_t>(pieces, 1)) {
  current_.size = 0;
  if (auto started = start_helper_thread([this] { run(); })) thread_ = std::move(*started);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::run() {
  bool more = true;
  while (more) {
    auto failure = run_helper_work([&] { more = read_one_piece(); });
    if (failure) {
      {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
      }
      changed_.notify_all();
      return;
    }
  }
}

bool ReadAhead::read_one_piece() {
  Piece piece;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || ready_.size() < max_pieces_; });
    if (stopping_) return false;
    if (!spare_.empty()) {
      piece.data = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  piece.data.resize(piece_size_);
  auto n = io::read_some(*inner_, piece.data);
  const bool last = !n || *n == 0;
  if (!n) piece.error = n.error();
  else if (*n == 0) piece.end = true;
  else piece.size = *n;
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(piece));
  }
  changed_.notify_all();
  return !last;
}

io::Result<std::size_t> ReadAhead::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (!thread_.joinable()) return inner_->read(buf);
  while (pos_ == current_.size) {
    if (current_.error) return io::fail(*current_.error);
    if (current_.end) return 0;
    std::unique_lock lock(mutex_);
    if (!current_.data.empty()) spare_.push_back(std::move(current_.data));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !ready_.empty() || failure_; });
    if (ready_.empty()) {
      current_ = Piece{};
      current_.error = failure_;
    } else {
      current_ = std::move(ready_.front());
      ready_.pop_front();
    }
    pos_ = 0;
  }
  const std::size_t n = std::min(buf.size(), current_.size - pos_);
  std::memcpy(buf.data(), current_.data.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace pz
