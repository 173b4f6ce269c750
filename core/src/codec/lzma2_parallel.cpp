#include "codec/lzma2_parallel.hpp"

#include <lzma.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "codec/input_buffer.hpp"
#include "codec/lzma_huge_pages.hpp"
#include "codec/lzma_raw.hpp"
#include "helper_threads.hpp"

namespace pz::codec {

namespace {

constexpr std::size_t kInputBuffer = 1 << 20;
// A worker publishes its output in slices of this size; it stops within one
// slice when the decoder is dropped.
constexpr std::size_t kSlice = 256 << 10;
// What an LZMA decoder takes beside its dictionary.
constexpr std::uint64_t kDecoderOverhead = 64 << 10;

io::Error damaged() { return io::Error(io::ErrorKind::InvalidData, "LZMA: compressed data is damaged"); }
io::Error ends_early() { return io::Error(io::ErrorKind::UnexpectedEof, "LZMA: compressed data ends early"); }
io::Error past_size() { return io::Error(io::ErrorKind::InvalidData, "decoded data runs past its declared size"); }

// Room for a segment's bytes: a mapping of its own. Blocks and decoders go on
// from segment to segment, so that their pages are faulted in once rather
// than once per segment. The bytes are written and read in order: huge pages
// would save nothing here, and clearing each fresh one took most of a 7z
// extraction's system time (measured on a virtual machine).
class Block {
 public:
  Block() = default;
  explicit Block(std::size_t capacity) {
    const std::size_t length = (std::max<std::size_t>(capacity, 1) + kHugePage - 1) / kHugePage * kHugePage;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(mapped);
    length_ = length;
  }
  Block(Block&& o) noexcept
      : base_(std::exchange(o.base_, nullptr)), length_(std::exchange(o.length_, 0)), touched_(std::exchange(o.touched_, 0)) {}
  Block& operator=(Block&& o) noexcept {
    std::swap(base_, o.base_);
    std::swap(length_, o.length_);
    std::swap(touched_, o.touched_);
    return *this;
  }
  ~Block() {
    if (base_) munmap(base_, length_);
  }

  explicit operator bool() const { return base_ != nullptr; }
  std::uint8_t* data() const { return base_; }
  std::size_t capacity() const { return length_; }
  // The bytes in memory: as far as it was ever written.
  std::size_t touched() const { return touched_; }
  void touch(std::size_t n) { touched_ = std::max(touched_, n); }

 private:
  static constexpr std::size_t kHugePage = 2 << 20;
  std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
  std::size_t touched_ = 0;
};

// liblzma's raw LZMA2 decoder over one segment in memory.
class SegmentDecoder {
 public:
  SegmentDecoder() { s_.allocator = huge_page_lzma_allocator(); }
  SegmentDecoder(const SegmentDecoder&) = delete;
  SegmentDecoder& operator=(const SegmentDecoder&) = delete;
  ~SegmentDecoder() { lzma_end(&s_); }

  // Starts on a segment; the dictionary of a decoder used before is kept
  // when it has the same size.
  io::Status start(std::uint32_t dictionary) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) return io::fail(damaged());
    opt.dict_size = dictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret rc = lzma_raw_decoder(&s_, filters);
    if (rc == LZMA_MEM_ERROR) return io::fail(io::ErrorKind::Other, "LZMA: out of memory");
    if (rc != LZMA_OK) return io::fail(damaged());
    dictionary_ = dictionary;
    in_pos_ = 0;
    return {};
  }
  std::uint32_t dictionary() const { return dictionary_; }

  struct Decoded {
    std::size_t produced = 0;
    std::optional<io::Error> error;  // after `produced` bytes
  };

  // The next bytes of the segment's output, at most `out.size()`.
  Decoded decode(std::span<const std::uint8_t> packed, std::span<std::uint8_t> out) {
    s_.next_in = packed.data() + in_pos_;
    s_.avail_in = packed.size() - in_pos_;
    s_.next_out = out.data();
    s_.avail_out = out.size();
    const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    in_pos_ = packed.size() - s_.avail_in;
    Decoded d{out.size() - s_.avail_out, {}};
    if (rc == LZMA_MEM_ERROR)
      d.error = io::Error(io::ErrorKind::Other, "LZMA: out of memory");
    else if (rc != LZMA_OK && rc != LZMA_STREAM_END)
      d.error = damaged();
    else if (d.produced == 0 && !out.empty())
      d.error = rc == LZMA_STREAM_END ? damaged() : ends_early();
    return d;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::uint32_t dictionary_ = 0;
  std::size_t in_pos_ = 0;
};

// One segment held in memory: its chunks, whole, and an end marker.
struct Segment {
  Block packed;
  std::size_t packed_size = 0;
  std::uint64_t unpacked = 0;
  std::uint32_t dictionary = 0;  // its decoder's: no larger than the segment
  std::unique_ptr<SegmentDecoder> decoder;

  // When decoded ahead by a worker thread.
  std::thread worker;
  Block out;
  std::mutex lock;
  std::condition_variable progress;
  std::uint64_t ready = 0;  // guarded by lock
  bool finished = false;    // guarded by lock
  std::optional<io::Error> error;

  ~Segment() {
    if (worker.joinable()) worker.join();
  }

  std::span<const std::uint8_t> bytes() const { return {packed.data(), packed_size}; }
  bool ahead() const { return static_cast<bool>(out); }
};

void decode_ahead(Segment& seg, const std::atomic<bool>& abandon) {
  std::optional<io::Error> error;
  auto failure = run_helper_work([&] {
    if (auto ok = seg.decoder->start(seg.dictionary); !ok) error = ok.error();
    std::uint64_t done = 0;
    while (!error && done < seg.unpacked && !abandon.load(std::memory_order_relaxed)) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, seg.unpacked - done));
      const auto r = seg.decoder->decode(seg.bytes(), std::span(seg.out.data() + done, want));
      // What came out before damage is handed out too, as the one-thread
      // decoder would hand it out.
      done += r.produced;
      error = r.error;
      std::lock_guard hold(seg.lock);
      seg.ready = done;
      seg.progress.notify_all();
    }
  });
  if (failure) error = std::move(failure);
  std::lock_guard hold(seg.lock);
  seg.error = error;
  seg.finished = true;
  seg.progress.notify_all();
}

// The bytes of a segment that could not be held whole.
class SegmentReader final : public io::Reader {
 public:
  explicit SegmentReader(std::unique_ptr<Segment> seg) : seg_(std::move(seg)) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), seg_->packed_size - pos_);
    if (n > 0) std::memcpy(buf.data(), seg_->packed.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::unique_ptr<Segment> seg_;
  std::size_t pos_ = 0;
};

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

// An input that failed while it was read ahead: it fails again there.
class FailedInput final : public io::Reader {
 public:
  explicit FailedInput(io::Error e) : error_(std::move(e)) {}
  io::Result<std::size_t> read(std::span<std::uint8_t>) override { return io::fail(error_); }

 private:
  io::Error error_;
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
        budget_(std::min(limits.held, memory_limit)),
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
    // A cancelled job's input fails as cancelled: that ends the reading at
    // once, not after the segments in hand.
    if (input_error_ && input_error_->is_cancellation()) return io::fail(*input_error_);
    for (;;) {
      if (tail_) return tail_->read(out);
      if (queue_.empty()) {
        top_up();
        if (queue_.empty()) {
          if (!rest_ && chunks_past_size_) return io::fail(past_size());
          if (!rest_) return 0;
          if (auto ok = start_tail(); !ok) return io::fail(ok.error());
          continue;
        }
      }
      Segment& front = *queue_.front();
      if (front_pos_ == front.unpacked) {
        auto done = std::move(queue_.front());
        queue_.pop_front();
        recycle(std::move(done));
        front_pos_ = 0;
        decoding_front_ = false;
        top_up();
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), front.unpacked - front_pos_));
      auto n = front.ahead() ? copy_ahead(front, out.first(want)) : decode_front(front, out.first(want));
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

  // A segment no worker took is decoded here, as the one-thread decoder would.
  io::Result<std::size_t> decode_front(Segment& seg, std::span<std::uint8_t> out) {
    if (!decoding_front_) {
      decoding_front_ = true;
      if (auto ok = seg.decoder->start(seg.dictionary); !ok) return io::fail(ok.error());
    }
    const auto r = seg.decoder->decode(seg.bytes(), out);
    if (r.error) return io::fail(*r.error);
    return r.produced;
  }

  // The memory a segment holds: its bytes and its decoder's dictionary.
  static std::uint64_t held(const Segment& s) {
    return s.packed.touched() + s.out.touched() + s.dictionary + kDecoderOverhead;
  }
  std::uint64_t held() const {
    std::uint64_t sum = spare_packed_.touched() + spare_out_.touched();
    for (const auto& d : spare_decoders_) sum += d->dictionary() + kDecoderOverhead;
    for (const auto& s : queue_) sum += held(*s);
    return sum;
  }

  // A segment read out: its blocks and decoder serve the next ones.
  void recycle(std::unique_ptr<Segment> seg) {
    if (seg->worker.joinable()) seg->worker.join();
    if (seg->packed.touched() >= spare_packed_.touched()) spare_packed_ = std::move(seg->packed);
    if (seg->out.capacity() >= spare_out_.capacity()) spare_out_ = std::move(seg->out);
    if (spare_decoders_.size() < 2) spare_decoders_.push_back(std::move(seg->decoder));
    if (held() > budget_) {
      spare_out_ = Block();
      spare_decoders_.clear();
    }
    if (held() > budget_) spare_packed_ = Block();
  }

  std::unique_ptr<SegmentDecoder> decoder_for(std::uint32_t dictionary) {
    for (auto it = spare_decoders_.begin(); it != spare_decoders_.end(); ++it)
      if ((*it)->dictionary() == dictionary || std::next(it) == spare_decoders_.end()) {
        auto d = std::move(*it);
        spare_decoders_.erase(it);
        return d;
      }
    return std::make_unique<SegmentDecoder>();
  }

  // Reads segments while there is room for them, and gives them to workers,
  // in order, as memory allows.
  void top_up() {
    start_workers();
    while (!scanned_all_ && !rest_ && queue_.size() < 1 + workers_ && (queue_.empty() || held() < budget_) &&
           !waiting_for_room()) {
      auto seg = std::make_unique<Segment>();
      seg->packed = spare_packed_ ? std::move(spare_packed_) : Block(limits_.segment_packed + kSlack);
      // No memory to read it into, or no whole segment to be had: the rest
      // is decoded on this thread.
      if (!seg->packed || !scan(*seg)) {
        rest_ = std::move(seg);
        break;
      }
      seg->decoder = decoder_for(seg->dictionary);
      queue_.push_back(std::move(seg));
      start_workers();
    }
  }

  // The last segment in hand waits for memory to decode it ahead.
  bool waiting_for_room() const {
    return !queue_.empty() && !queue_.back()->ahead() && !(queue_.size() == 1 && decoding_front_);
  }

  // Even the front goes to a worker, unless this thread began decoding it:
  // then this thread only hands out and the decoding goes on meanwhile.
  void start_workers() {
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      Segment& s = *queue_[i];
      if (s.ahead() || (i == 0 && decoding_front_)) continue;
      const bool reuse = spare_out_.capacity() >= s.unpacked;
      if (no_threads_ || held() + (reuse ? 0 : s.unpacked) > budget_) return;
      Block out = reuse ? std::move(spare_out_) : Block(static_cast<std::size_t>(s.unpacked));
      if (!out) {
        no_threads_ = true;
        return;
      }
      out.touch(static_cast<std::size_t>(s.unpacked));
      s.out = std::move(out);
      auto worker = start_helper_thread([&s, this] { decode_ahead(s, abandon_); });
      if (!worker) {
        // No thread to be had: the segments left are decoded here.
        spare_out_ = std::move(s.out);
        s.out = Block();
        no_threads_ = true;
        return;
      }
      s.worker = std::move(*worker);
    }
  }

  bool take(Segment& seg, std::uint64_t n) {
    while (n > 0) {
      auto more = in_.fill();
      if (!more) input_error_ = more.error();
      if (!more || !*more) return false;
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.available()));
      std::memcpy(seg.packed.data() + seg.packed_size, in_.data(), k);
      seg.packed_size += k;
      seg.packed.touch(seg.packed_size);
      in_.consume(k);
      n -= k;
    }
    return true;
  }

  bool end_segment(Segment& seg) {
    seg.packed.data()[seg.packed_size++] = 0x00;
    seg.packed.touch(seg.packed_size);
    seg.dictionary = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        seg.unpacked, LZMA_DICT_SIZE_MIN, std::max<std::uint32_t>(dictionary_, LZMA_DICT_SIZE_MIN)));
    return true;
  }

  // Reads chunks into `seg` up to the next chunk that starts a segment (left
  // unread) or the end of the stream. False when the segment grows past the
  // limits, or the stream is damaged, cut short or unreadable before its
  // end: the one-thread decoder goes on from the segment's start.
  bool scan(Segment& seg) {
    for (;;) {
      if (scanned_ >= size_) {
        // Everything declared is in hand. What follows is not needed, but a
        // chunk there, instead of the end mark, is data past the size.
        auto more = in_.fill();
        chunks_past_size_ = more && *more && *in_.data() != 0x00;
        scanned_all_ = true;
        return end_segment(seg);
      }
      auto more = in_.fill();
      if (!more) input_error_ = more.error();
      if (!more || !*more) return false;
      const std::uint8_t control = *in_.data();
      if (control == 0x00) {
        in_.consume(1);
        scanned_all_ = true;
        return end_segment(seg);
      }
      // A chunk that resets the dictionary can begin a segment: one that
      // resets state and properties too (0xE0 and up), or a stored one
      // (0x01), after which the first LZMA chunk must set them anew.
      const bool reset = control >= 0xE0 || control == 0x01;
      if (reset && seg.packed_size > 0 && seg.unpacked >= limits_.join_below) return end_segment(seg);
      if (control > 0x02 && control < 0x80) return false;
      const std::size_t header = control <= 0x02 ? 3 : control >= 0xC0 ? 6 : 5;
      const std::size_t at = seg.packed_size;
      if (!take(seg, header)) return false;
      const std::uint8_t* h = seg.packed.data() + at;
      std::uint64_t unpacked = 0, payload = 0;
      if (control <= 0x02) {
        unpacked = payload = ((std::uint64_t{h[1]} << 8) | h[2]) + 1;
      } else {
        unpacked = ((std::uint64_t{control & 0x1Fu} << 16) | (std::uint64_t{h[1]} << 8) | h[2]) + 1;
        payload = ((std::uint64_t{h[3]} << 8) | h[4]) + 1;
      }
      if (seg.unpacked + unpacked > limits_.segment_unpacked || seg.packed_size + payload > limits_.segment_packed)
        return false;
      if (!take(seg, payload)) return false;
      seg.unpacked += unpacked;
      scanned_ += unpacked;
    }
  }

  // The rest of the stream, from the start of the segment that could not be
  // held (if any), decoded as one stream on this thread.
  io::Status start_tail() {
    const std::uint64_t left = size_ - (scanned_ - rest_->unpacked);
    io::ReaderBox after;
    if (input_error_)
      after = std::make_unique<FailedInput>(*input_error_);
    else
      after = std::make_unique<BufferedRest>(in_);
    auto chained = std::make_unique<ChainReader>(std::make_unique<SegmentReader>(std::move(rest_)), std::move(after));
    spare_packed_ = Block();
    spare_out_ = Block();
    spare_decoders_.clear();
    auto d = lzma2_decoder(std::move(chained), std::span(&prop_, 1), left, memory_limit_);
    if (!d) return io::fail(d.error());
    tail_ = std::move(*d);
    return {};
  }

  // A segment's packed bytes may pass the limit by a chunk header and the end marker.
  static constexpr std::size_t kSlack = 16;

  InputBuffer in_;
  Lzma2HoldLimits limits_;
  std::uint64_t budget_;
  std::uint8_t prop_;
  std::uint32_t dictionary_;
  std::uint64_t size_;
  std::uint64_t memory_limit_;
  std::size_t workers_;
  std::atomic<bool> abandon_{false};
  bool no_threads_ = false;

  std::deque<std::unique_ptr<Segment>> queue_;  // the front is the segment being read
  bool decoding_front_ = false;                 // on this thread
  std::uint64_t front_pos_ = 0;
  std::uint64_t scanned_ = 0;  // unpacked bytes of the chunks read so far
  bool scanned_all_ = false;
  bool chunks_past_size_ = false;  // the stream goes on after its declared size
  std::unique_ptr<Segment> rest_;  // where the one-thread decoder takes over
  std::optional<io::Error> input_error_;
  io::ReaderBox tail_;
  Block spare_packed_, spare_out_;
  std::vector<std::unique_ptr<SegmentDecoder>> spare_decoders_;
};

}  // namespace

io::Result<io::ReaderBox> parallel_lzma2_decoder(io::ReaderBox input, std::span<const std::uint8_t> props,
                                                 std::uint64_t size, std::uint64_t memory_limit, unsigned threads,
                                                 const Lzma2HoldLimits& limits) {
  // Properties it refuses, or a dictionary beyond the limit: the one-thread
  // decoder says so in its words.
  if (threads < 2 || props.size() != 1 || props[0] > 40) return lzma2_decoder(std::move(input), props, size, memory_limit);
  const std::uint8_t p = props[0];
  // The dictionary size the property byte stands for: 2 or 3 times a power of two.
  const std::uint32_t dictionary = p == 40 ? UINT32_MAX : (static_cast<std::uint32_t>(2 | (p & 1)) << (p / 2 + 11));
  const std::uint64_t dict = std::min<std::uint64_t>(dictionary, std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN));
  // Room for two decoders at least, or one thread is all there is.
  if (dict > std::min(limits.held, memory_limit) / 2) return lzma2_decoder(std::move(input), props, size, memory_limit);
  return std::make_unique<ParallelLzma2Decoder>(std::move(input), p, dictionary, size, memory_limit, threads - 1,
                                                limits);
}

}  // namespace pz::codec
