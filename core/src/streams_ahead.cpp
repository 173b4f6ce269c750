/*
 * Reads a list of streams ahead of their consumer on one helper thread. The thread opens each
 * stream in turn and pushes its pieces, up to kPiece bytes each, with Opened, NotOpened, End and
 * Error markers, onto one queue guarded by mutex_. It waits whenever the queued bytes plus those
 * held early would pass bound_. The taker calls next() once per stream, in order, and reads
 * through Taken, which pulls items with take() and returns spent buffers for reuse. After a
 * stream's first piece, the next stream may be opened and its first piece read early.
 */
#include "streams_ahead.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "helper_threads.hpp"

namespace pz {

namespace {

// How often a waiting taker looks at the job's cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

// Given when the reading thread has finished but the taker still wants more, such as after a
// stream failed or could not be opened.
io::Error stopped_reading() { return io::Error(io::ErrorKind::Other, "the reading ahead stopped"); }

// Fails every read with the same error; it lets next() hand back a reader even when there is
// nothing to read.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(io::Error e) : error_(std::move(e)) {}
  io::Result<std::size_t> read(std::span<std::uint8_t>) override { return io::fail(error_); }

 private:
  io::Error error_;
};

}  // namespace

// The taker's reader of one stream: the items read ahead for it, in order.
class StreamsAhead::Taken final : public io::Reader {
 public:
  Taken(StreamsAhead& owner, std::size_t stream) : owner_(owner), stream_(stream) {}
  // The buffer of the piece in hand goes back to the spare pool.
  ~Taken() override { owner_.recycle(std::move(current_.bytes)); }

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (pos_ < current_.size) {
        const std::size_t n = std::min(buf.size(), current_.size - pos_);
        std::memcpy(buf.data(), current_.bytes.data() + pos_, n);
        pos_ += n;
        return n;
      }
      // The current piece is used up. An End or Error item ends the read; otherwise take() waits
      // for this stream's next item and gets back the spent buffer.
      if (current_.kind == Item::End) return 0;
      if (current_.kind == Item::Error) return io::fail(*current_.error);
      auto next = owner_.take(stream_, std::move(current_.bytes));
      if (!next) return io::fail(next.error());
      current_ = std::move(*next);
      pos_ = 0;
    }
  }

 private:
  StreamsAhead& owner_;
  const std::size_t stream_;
  Item current_;  // an empty piece at first
  std::size_t pos_ = 0;
};

StreamsAhead::StreamsAhead(std::vector<Stream> streams, Open open, const Job& job, std::size_t bound)
    : streams_(std::move(streams)), open_(std::move(open)), job_(job), bound_(std::max(bound, 2 * kPiece)) {
  if (streams_.empty()) return;
  // With no streams, or when the thread cannot start, no thread runs and next() opens streams on
  // the caller's thread.
  if (auto started = start_helper_thread([this] { run(); })) thread_ = std::move(*started);
}

StreamsAhead::~StreamsAhead() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a thread waiting in wait_for_room sees it before the join.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t StreamsAhead::peak_held() const {
  std::lock_guard lock(mutex_);
  return peak_held_;
}

// ---- the reading thread ------------------------------------------------------

void StreamsAhead::run() {
  for (std::size_t k = 0; k < streams_.size(); ++k) {
    bool more = true;
    // A stream that stops the reading (taker gone, not opened, cancelled) or whose work fails ends
    // the loop; a failure is pushed as this stream's Error item.
    if (auto failure = run_helper_work([&] { more = read_stream(k); })) {
      push(Item::failure(k, std::move(*failure)));
      more = false;
    }
    if (!more) break;
  }
  // A stream opened early but never read is released here, on the reading thread.
  early_.reset();
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool StreamsAhead::read_stream(std::size_t k) {
  const Stream& s = streams_[k];
  io::ReaderBox reader;
  std::optional<Item> first;  // read early, and counted as held already
  // The early reader is used only when it was opened for this very stream.
  if (early_ && early_->stream == k) {
    reader = std::move(early_->reader);
    first = std::move(early_->first);
    early_.reset();
  } else {
    reader = open_(k);
  }
  if (!reader) {
    // The taker gets nullptr for this stream, and no later stream is read.
    push(Item::marker(Item::NotOpened, k));
    return false;
  }
  push(Item::marker(Item::Opened, k));

  // The next result of the stream; none when the taker is gone.
  auto next_result = [&](std::size_t want) -> std::optional<Item> {
    if (first) {
      Item item = std::move(*first);
      first.reset();
      std::lock_guard lock(mutex_);
      // The early piece was counted in early_held_; once pushed it is counted in queued_ instead.
      early_held_ -= item.bytes.size();
      return item;
    }
    // False only when the owner is stopping.
    if (!wait_for_room()) return std::nullopt;
    return read_piece(k, *reader, want);
  };

  // Pushes a result; false when it ends the stream (an error, or the end
  // met short of the bytes wanted: the stream gives nothing more).
  auto pass_on = [&](Item item) {
    const bool goes_on = item.kind == Item::Data;
    push(std::move(item));
    return goes_on;
  };
  // After an error, the next stream unless the error is the cancellation.
  auto after_end = [&](const Item& last) { return last.kind != Item::Error || !last.error->is_cancellation(); };

  std::uint64_t done = 0;
  bool next_opened = false;
  while (done < s.bytes) {
    // Each read asks for no more than what remains of the declared bytes, and at most one piece.
    auto item = next_result(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, s.bytes - done)));
    if (!item) return false;
    done += item->size;
    const bool more = after_end(*item);
    if (!pass_on(std::move(*item))) return more;
    // The next stream is opened early once, after this stream's first piece has been pushed.
    if (!next_opened) {
      next_opened = true;
      open_early(k + 1);
    }
  }
  // One more byte is asked for past the declared size; an End from that read already ends the
  // stream, and an extra byte is passed on before End.
  if (s.probe_end) {
    auto item = next_result(1);
    if (!item) return false;
    const bool more = after_end(*item);
    if (!pass_on(std::move(*item))) return more;
  }
  push(Item::marker(Item::End, k));
  return true;
}

StreamsAhead::Item StreamsAhead::read_piece(std::size_t k, io::Reader& reader, std::size_t want) {
  // A cancel becomes this stream's Error, which after_end takes as the end of all streams.
  if (job_.is_cancelled()) return Item::failure(k, io::Error::cancelled());
  Item item = Item::marker(Item::Data, k);
  item.bytes = spare_buffer();
  // Each read goes to the stream as the taker's own would: an interrupted
  // read is handed on, for the taker to retry or not as it does.
  auto n = reader.read(std::span(item.bytes).first(std::min(want, item.bytes.size())));
  // A failed or empty read returns its buffer and becomes an Error or End item with no bytes,
  // which adds nothing to queued_.
  if (!n || *n == 0) {
    recycle(std::move(item.bytes));
    item.bytes = {};
    if (!n) {
      item.kind = Item::Error;
      item.error = n.error();
    } else {
      item.kind = Item::End;
    }
    return item;
  }
  item.size = *n;
  return item;
}

void StreamsAhead::open_early(std::size_t k) {
  if (k >= streams_.size() || !streams_[k].open_early) return;
  // Only for streams flagged open_early. The first piece is kept apart from the queue but counted
  // in early_held_, so it still counts against the bound.
  Early early{k, open_(k), std::nullopt};
  if (early.reader && streams_[k].bytes > 0) {
    early.first =
        read_piece(k, *early.reader, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, streams_[k].bytes)));
    std::lock_guard lock(mutex_);
    early_held_ += early.first->bytes.size();
    peak_held_ = std::max(peak_held_, queued_ + early_held_);
  }
  early_ = std::move(early);
}

void StreamsAhead::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    queued_ += item.bytes.size();
    peak_held_ = std::max(peak_held_, queued_ + early_held_);
    ready_.push_back(std::move(item));
  }
  changed_.notify_all();
}

bool StreamsAhead::wait_for_room() {
  std::unique_lock lock(mutex_);
  // An empty queue always lets one piece in; otherwise a full piece must fit under the bound.
  changed_.wait(lock, [&] { return stopping_ || queued_ == 0 || queued_ + early_held_ + kPiece <= bound_; });
  return !stopping_;
}

std::vector<std::uint8_t> StreamsAhead::spare_buffer() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      auto buffer = std::move(spare_.back());
      spare_.pop_back();
      return buffer;
    }
  }
  return std::vector<std::uint8_t>(kPiece);
}

void StreamsAhead::recycle(std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  keep_spare(std::move(buffer));
}

void StreamsAhead::keep_spare(std::vector<std::uint8_t> buffer) {
  // As many as can be held at once, so that no piece is allocated twice.
  if (buffer.size() == kPiece && spare_.size() <= bound_ / kPiece) spare_.push_back(std::move(buffer));
}

// ---- the taker -----------------------------------------------------------------

io::ReaderBox StreamsAhead::next() {
  // Each call hands out the next stream, in order.
  const std::size_t k = next_stream_++;
  if (!thread_.joinable()) return open_(k);
  std::unique_lock lock(mutex_);
  for (;;) {
    bool dropped = false;
    // Items left over from earlier streams the taker did not read to the end are dropped and their
    // buffers kept, which frees room for the reader.
    while (!ready_.empty() && ready_.front().stream < k) {
      queued_ -= ready_.front().bytes.size();
      keep_spare(std::move(ready_.front().bytes));
      ready_.pop_front();
      dropped = true;
    }
    if (dropped) changed_.notify_all();
    if (!ready_.empty()) break;
    if (finished_) return std::make_unique<FailingReader>(stopped_reading());
    if (job_.is_cancelled()) return std::make_unique<FailingReader>(io::Error::cancelled());
    // Waits in short slices, so a cancel is noticed even without a push.
    changed_.wait_for(lock, kCancelPoll);
  }
  const Item::Kind kind = ready_.front().kind;
  // The Opened marker is used up here and NotOpened gives nullptr. Any other first item, such as
  // an Error pushed by run, stays for Taken to read.
  if (kind == Item::NotOpened || kind == Item::Opened) {
    ready_.pop_front();
    if (kind == Item::NotOpened) return nullptr;
  }
  return std::make_unique<Taken>(*this, k);
}

io::Result<StreamsAhead::Item> StreamsAhead::take(std::size_t k, std::vector<std::uint8_t> used) {
  std::unique_lock lock(mutex_);
  keep_spare(std::move(used));
  for (;;) {
    if (!ready_.empty()) {
      // An item of another stream means this one has nothing more, so its reader reports the end.
      if (ready_.front().stream != k) return Item::marker(Item::End, k);
      Item item = std::move(ready_.front());
      ready_.pop_front();
      queued_ -= item.bytes.size();
      lock.unlock();
      changed_.notify_all();
      return item;
    }
    // The thread is done and nothing is left, so the stream was cut short.
    if (finished_) return Item::failure(k, stopped_reading());
    if (job_.is_cancelled()) return io::fail(io::Error::cancelled());
    changed_.wait_for(lock, kCancelPoll);
  }
}

}  // namespace pz
