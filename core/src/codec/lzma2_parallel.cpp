#include "codec/lzma2_parallel.hpp"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/input_buffer.hpp"
#include "codec/lzma_raw.hpp"

namespace pz::codec {

namespace {

constexpr std::size_t kInputBuffer = 1 << 20;
// A worker publishes its output in slices of this size.
constexpr std::size_t kSlice = 1 << 20;

io::Error damaged() { return io::Error(io::ErrorKind::InvalidData, "LZMA: compressed data is damaged"); }
io::Error ends_early() { return io::Error(io::ErrorKind::UnexpectedEof, "LZMA: compressed data ends early"); }

// One segment held in memory: its chunks and an end marker, whole.
struct Segment {
  std::vector<std::uint8_t> packed;
  std::uint64_t unpacked = 0;

  // Decoded ahead by a worker thread.
  std::thread worker;
  std::vector<std::uint8_t> out;
  std::mutex lock;
  std::condition_variable progress;
  std::uint64_t ready = 0;  // guarded by lock
  bool finished = false;    // guarded by lock
  std::optional<io::Error> error;

  ~Segment() {
    if (worker.joinable()) worker.join();
  }
};

// liblzma's raw LZMA2 decoder over one segment in memory.
class SegmentDecoder {
 public:
  SegmentDecoder() = default;
  SegmentDecoder(const SegmentDecoder&) = delete;
  SegmentDecoder& operator=(const SegmentDecoder&) = delete;
  ~SegmentDecoder() {
    if (started_) lzma_end(&s_);
  }

  io::Status start(std::uint32_t dictionary, const Segment& seg) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) return io::fail(damaged());
    opt.dict_size = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(seg.unpacked, LZMA_DICT_SIZE_MIN, std::max<std::uint32_t>(dictionary, LZMA_DICT_SIZE_MIN)));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret rc = lzma_raw_decoder(&s_, filters);
    if (rc == LZMA_MEM_ERROR) return io::fail(io::ErrorKind::Other, "LZMA: out of memory");
    if (rc != LZMA_OK) return io::fail(damaged());
    started_ = true;
    return {};
  }

  // The next bytes of the segment's output, at most `out.size()`.
  io::Result<std::size_t> decode(const Segment& seg, std::span<std::uint8_t> out) {
    s_.next_in = seg.packed.data() + in_pos_;
    s_.avail_in = seg.packed.size() - in_pos_;
    s_.next_out = out.data();
    s_.avail_out = out.size();
    const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    in_pos_ = seg.packed.size() - s_.avail_in;
    const std::size_t produced = out.size() - s_.avail_out;
    if (rc == LZMA_MEM_ERROR) return io::fail(io::ErrorKind::Other, "LZMA: out of memory");
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) return io::fail(damaged());
    if (produced == 0 && !out.empty()) return io::fail(rc == LZMA_STREAM_END ? damaged() : ends_early());
    return produced;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::size_t in_pos_ = 0;
  bool started_ = false;
};

void decode_ahead(Segment& seg, std::uint32_t dictionary, const std::atomic<bool>& abandon) {
  SegmentDecoder d;
  io::Status st = d.start(dictionary, seg);
  std::uint64_t done = 0;
  if (st) {
    seg.out.resize(static_cast<std::size_t>(seg.unpacked));
    while (done < seg.unpacked && !abandon.load(std::memory_order_relaxed)) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, seg.unpacked - done));
      auto n = d.decode(seg, std::span(seg.out).subspan(static_cast<std::size_t>(done), want));
      if (!n) {
        st = io::fail(n.error());
        break;
      }
      done += *n;
      std::lock_guard hold(seg.lock);
      seg.ready = done;
      seg.progress.notify_all();
    }
  }
  std::lock_guard hold(seg.lock);
  if (!st) seg.error = st.error();
  seg.finished = true;
  seg.progress.notify_all();
}

// The bytes left in an input buffer, then the rest of its input.
class BufferedRest final : public io::Reader {
 public:
  explicit BufferedRest(InputBuffer& in) : in_(in) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto more = in_.fill();
    if (!more) return io::fail(more.error());
    if (!*more || buf.empty()) return 0;
    const std::size_t n = std::min(buf.size(), in_.available());
    std::memcpy(buf.data(), in_.data(), n);
    in_.consume(n);
    return n;
  }

 private:
  InputBuffer& in_;
};

class ChainReader final : public io::Reader {
 public:
  ChainReader(io::ReaderBox first, io::ReaderBox second) : first_(std::move(first)), second_(std::move(second)) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (first_) {
      auto n = first_->read(buf);
      if (!n || *n > 0 || buf.empty()) return n;
      first_.reset();
    }
    return second_->read(buf);
  }

 private:
  io::ReaderBox first_, second_;
};

class ParallelLzma2Decoder final : public io::Reader {
 public:
  ParallelLzma2Decoder(io::ReaderBox input, std::uint8_t prop, std::uint32_t dictionary, std::uint64_t size,
                       std::uint64_t memory_limit, unsigned workers, const Lzma2HoldLimits& limits)
      : in_(std::move(input), kInputBuffer),
        limits_(limits),
        prop_(prop),
        dictionary_(dictionary),
        size_(size),
        memory_limit_(memory_limit),
        workers_(workers) {}

  ~ParallelLzma2Decoder() override {
    abandon_.store(true, std::memory_order_relaxed);
    queue_.clear();  // joins the workers
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    for (;;) {
      if (tail_) return tail_->read(out);
      if (queue_.empty()) {
        if (auto ok = top_up(); !ok) return io::fail(ok.error());
        if (queue_.empty()) {
          if (rest_) {
            if (auto ok = start_tail(); !ok) return io::fail(ok.error());
            continue;
          }
          return 0;
        }
      }
      Segment& front = *queue_.front();
      if (front_pos_ == front.unpacked) {
        queue_.pop_front();
        front_pos_ = 0;
        front_decoder_.reset();
        if (auto ok = top_up(); !ok) return io::fail(ok.error());
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), front.unpacked - front_pos_));
      auto n = front.worker.joinable() ? copy_ahead(front, out.first(want)) : decode_front(front, out.first(want));
      if (!n) return n;
      front_pos_ += *n;
      return n;
    }
  }

 private:
  io::Result<std::size_t> copy_ahead(Segment& seg, std::span<std::uint8_t> out) {
    std::unique_lock hold(seg.lock);
    seg.progress.wait(hold, [&] { return seg.ready > front_pos_ || seg.finished; });
    if (seg.ready == front_pos_) return io::fail(seg.error.value_or(damaged()));
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), seg.ready - front_pos_));
    std::memcpy(out.data(), seg.out.data() + front_pos_, n);
    return n;
  }

  io::Result<std::size_t> decode_front(Segment& seg, std::span<std::uint8_t> out) {
    if (!front_decoder_) {
      front_decoder_.emplace();
      if (auto ok = front_decoder_->start(dictionary_, seg); !ok) return io::fail(ok.error());
    }
    return front_decoder_->decode(seg, out);
  }

  // Reads segments until enough are held; those after the front are given
  // to workers.
  io::Status top_up() {
    while (!scanned_all_ && !rest_ && queue_.size() < 1 + workers_ && ahead_bytes() < limits_.ahead) {
      auto seg = std::make_unique<Segment>();
      bool oversized = false;
      if (auto ok = scan(*seg, oversized); !ok) return ok;
      if (oversized) {
        rest_ = std::move(seg);
        break;
      }
      queue_.push_back(std::move(seg));
      if (queue_.size() > 1) {
        Segment& s = *queue_.back();
        s.worker = std::thread(decode_ahead, std::ref(s), dictionary_, std::cref(abandon_));
      }
    }
    return {};
  }

  std::uint64_t ahead_bytes() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i < queue_.size(); ++i) sum += queue_[i]->unpacked + queue_[i]->packed.size();
    return sum;
  }

  io::Status take(std::vector<std::uint8_t>& to, std::uint64_t n) {
    while (n > 0) {
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      if (!*more) return io::fail(ends_early());
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.available()));
      to.insert(to.end(), in_.data(), in_.data() + k);
      in_.consume(k);
      n -= k;
    }
    return {};
  }

  // Reads chunks into `seg` up to the next chunk that starts a segment (left
  // unread) or the end of the stream. A segment that grows past the limits
  // stops after the header of the chunk that would cross them: `oversized`.
  io::Status scan(Segment& seg, bool& oversized) {
    for (;;) {
      if (scanned_ >= size_) {
        // Everything declared is in hand; what may follow is not needed.
        seg.packed.push_back(0x00);
        scanned_all_ = true;
        return {};
      }
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      if (!*more) return io::fail(ends_early());
      const std::uint8_t control = *in_.data();
      if (control == 0x00) {
        in_.consume(1);
        seg.packed.push_back(0x00);
        scanned_all_ = true;
        return {};
      }
      // A chunk that resets dictionary, state and properties begins a segment.
      if (control >= 0xE0 && !seg.packed.empty()) {
        seg.packed.push_back(0x00);
        return {};
      }
      const std::size_t header = control <= 0x02 ? 3 : control >= 0xC0 ? 6 : 5;
      if (control > 0x02 && control < 0x80) return io::fail(damaged());
      const std::size_t at = seg.packed.size();
      if (auto ok = take(seg.packed, header); !ok) return ok;
      const std::uint8_t* h = seg.packed.data() + at;
      std::uint64_t unpacked = 0, payload = 0;
      if (control <= 0x02) {
        unpacked = payload = ((std::uint64_t{h[1]} << 8) | h[2]) + 1;
      } else {
        unpacked = ((std::uint64_t{control & 0x1Fu} << 16) | (std::uint64_t{h[1]} << 8) | h[2]) + 1;
        payload = ((std::uint64_t{h[3]} << 8) | h[4]) + 1;
      }
      if (seg.unpacked + unpacked > limits_.segment_unpacked || seg.packed.size() + payload > limits_.segment_packed) {
        oversized = true;
        return {};
      }
      if (auto ok = take(seg.packed, payload); !ok) return ok;
      seg.unpacked += unpacked;
      scanned_ += unpacked;
    }
  }

  // The rest of the stream, from the start of the segment that was too large,
  // decoded as one stream on this thread.
  io::Status start_tail() {
    auto prefix = std::make_unique<io::MemReader>(std::move(rest_->packed));
    const std::uint64_t left = size_ - (scanned_ - rest_->unpacked);
    rest_.reset();
    auto chained = std::make_unique<ChainReader>(std::move(prefix), std::make_unique<BufferedRest>(in_));
    auto d = lzma2_decoder(std::move(chained), std::span(&prop_, 1), left, memory_limit_);
    if (!d) return io::fail(d.error());
    tail_ = std::move(*d);
    return {};
  }

  InputBuffer in_;
  Lzma2HoldLimits limits_;
  std::uint8_t prop_;
  std::uint32_t dictionary_;
  std::uint64_t size_;
  std::uint64_t memory_limit_;
  std::size_t workers_;
  std::atomic<bool> abandon_{false};

  std::deque<std::unique_ptr<Segment>> queue_;  // the front is the segment being read
  std::optional<SegmentDecoder> front_decoder_;  // when the front is decoded on this thread
  std::uint64_t front_pos_ = 0;
  std::uint64_t scanned_ = 0;  // unpacked bytes of the chunks read so far
  bool scanned_all_ = false;
  std::unique_ptr<Segment> rest_;  // a segment too large to hold: the rest goes to tail_
  io::ReaderBox tail_;
};

}  // namespace

io::Result<io::ReaderBox> parallel_lzma2_decoder(io::ReaderBox input, std::span<const std::uint8_t> props,
                                                 std::uint64_t size, std::uint64_t memory_limit, unsigned threads,
                                                 const Lzma2HoldLimits& limits) {
  if (props.size() != 1 || props[0] > 40) return io::fail(damaged());
  const std::uint8_t p = props[0];
  // The dictionary size the property byte stands for: 2 or 3 times a power of two.
  const std::uint32_t dictionary =
      p == 40 ? UINT32_MAX : (static_cast<std::uint32_t>(2 | (p & 1)) << (p / 2 + 11));
  const std::uint64_t dict = std::min<std::uint64_t>(dictionary, std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN));
  if (dict > memory_limit)
    return io::fail(io::ErrorKind::Other, "LZMA: decoding needs " + std::to_string(dict >> 20) +
                                              " MiB of memory, more than the limit of " +
                                              std::to_string(memory_limit >> 20) + " MiB");
  // Each worker holds a dictionary of its own.
  const std::uint64_t fit = memory_limit / dict;
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(threads > 0 ? threads - 1 : 0, fit > 1 ? fit - 1 : 0));
  if (workers == 0) return lzma2_decoder(std::move(input), props, size, memory_limit);
  return std::make_unique<ParallelLzma2Decoder>(std::move(input), p, dictionary, size, memory_limit, workers, limits);
}

}  // namespace pz::codec
