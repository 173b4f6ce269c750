#include "sevenz/lzma2_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "codec/lzma_huge_pages.hpp"
#include "helper_threads.hpp"
#include "sevenz/incompressible.hpp"

namespace pz::sevenz {

namespace {

constexpr std::size_t kOutputPiece = 64 * 1024;
// A running chunk checks for a stop request, and counts its progress, after
// this much input: a few hundredths of a second at the slowest level.
// It is also the size of a stored LZMA2 chunk, and the unit in which input
// is judged incompressible.
constexpr std::size_t kInputSlice = 64 * 1024;
// Incompressible input between compressible parts of a chunk is stored when
// there are at least this many slices of it: the encoder after it starts
// afresh, without the data before.
constexpr std::size_t kShortestStoredRun = 4;
// A chunk's output grows in pieces of this size, never moved once written.
constexpr std::size_t kChunkOutputPiece = 1 << 20;
// The byte that ends an LZMA2 stream.
constexpr std::uint8_t kEndMarker[] = {0x00};

io::Error lzma_error(lzma_ret rc) {
  std::string what;
  switch (rc) {
    case LZMA_MEM_ERROR: what = "cannot allocate memory"; break;
    case LZMA_OPTIONS_ERROR: what = "unsupported options"; break;
    case LZMA_PROG_ERROR: what = "internal error"; break;
    default: what = "error " + std::to_string(static_cast<int>(rc)); break;
  }
  return io::Error(io::ErrorKind::Other, "LZMA2 encoder: " + what);
}

const lzma_filter* filters_for(const lzma_options_lzma& options, lzma_filter (&filters)[2]) {
  filters[0] = {LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(&options)};
  filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
  return filters;
}

class SingleEncoder final : public Lzma2Encoder {
 public:
  SingleEncoder(io::Writer& out, Job* job) : out_(out), job_(job), buffer_(kOutputPiece) {
    stream_.allocator = codec::huge_page_lzma_allocator();
  }
  ~SingleEncoder() override { lzma_end(&stream_); }

  io::Status init(const lzma_options_lzma& options) {
    lzma_filter filters[2];
    const lzma_ret rc = lzma_raw_encoder(&stream_, filters_for(options, filters));
    if (rc != LZMA_OK) return io::fail(lzma_error(rc));
    return {};
  }

  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (job_)
      if (auto c = check_cancel(*job_); !c) return io::fail(c.error());
    stream_.next_in = data.data();
    stream_.avail_in = data.size();
    while (stream_.avail_in > 0)
      if (auto r = step(LZMA_RUN); !r) return io::fail(r.error());
    if (job_) job_->add_done(data.size());
    return data.size();
  }

  io::Status finish() override {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    for (;;) {
      auto r = step(LZMA_FINISH);
      if (!r) return io::fail(r.error());
      if (*r) break;
    }
    return drain();
  }

 private:
  // One lzma_code call; true at the end of the stream.
  io::Result<bool> step(lzma_action action) {
    stream_.next_out = buffer_.data() + used_;
    stream_.avail_out = buffer_.size() - used_;
    const lzma_ret rc = lzma_code(&stream_, action);
    used_ = buffer_.size() - stream_.avail_out;
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) return io::fail(lzma_error(rc));
    if (used_ == buffer_.size())
      if (auto d = drain(); !d) return io::fail(d.error());
    return rc == LZMA_STREAM_END;
  }

  io::Status drain() {
    auto r = io::write_all(out_, std::span(buffer_).first(used_));
    used_ = 0;
    return r;
  }

  io::Writer& out_;
  Job* job_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

io::Result<std::unique_ptr<Lzma2Encoder>> single_lzma2_encoder(io::Writer& out, const lzma_options_lzma& options,
                                                               Job* job) {
  auto encoder = std::make_unique<SingleEncoder>(out, job);
  if (auto r = encoder->init(options); !r) return io::fail(r.error());
  return encoder;
}

namespace {

// A chunk's LZMA2 stream as it comes out of the encoder, in pieces that are
// left uninitialised so that only the bytes used take memory.
class ChunkOutput {
 public:
  // Free room at the end, a new piece when the last one is full.
  std::span<std::uint8_t> room() {
    if (pieces_.empty() || last_used_ == kChunkOutputPiece) {
      pieces_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkOutputPiece));
      last_used_ = 0;
    }
    return {pieces_.back().get() + last_used_, kChunkOutputPiece - last_used_};
  }
  void used(std::size_t n) { last_used_ += n; }
  void append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::span<std::uint8_t> free = room();
      const std::size_t n = std::min(free.size(), bytes.size());
      std::memcpy(free.data(), bytes.data(), n);
      used(n);
      bytes = bytes.subspan(n);
    }
  }
  // Takes back the last byte written.
  void drop_last() {
    if (--last_used_ == 0 && pieces_.size() > 1) {
      pieces_.pop_back();
      last_used_ = kChunkOutputPiece;
    }
  }

  std::size_t size() const { return pieces_.empty() ? 0 : (pieces_.size() - 1) * kChunkOutputPiece + last_used_; }
  std::uint8_t last_byte() const { return pieces_.back()[last_used_ - 1]; }

  // Writes all but the last `drop` bytes.
  io::Status write_to(io::Writer& out, std::size_t drop) const {
    std::size_t left = size() - drop;
    for (const auto& piece : pieces_) {
      const std::size_t n = std::min(left, kChunkOutputPiece);
      if (auto r = io::write_all(out, std::span<const std::uint8_t>(piece.get(), n)); !r) return r;
      left -= n;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> pieces_;
  std::size_t last_used_ = 0;  // bytes of the last piece
};

}  // namespace

// One chunk: its input, and after compression its LZMA2 stream or an error.
// The input is left uninitialised so that only the bytes used take memory.
struct ChunkJob {
  explicit ChunkJob(std::size_t capacity)
      : input(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), input_capacity(capacity) {}

  std::unique_ptr<std::uint8_t[]> input;
  std::size_t input_capacity;
  std::size_t input_size = 0;
  ChunkOutput output;
  std::optional<io::Error> error;
  std::atomic<bool> give_up{false};
  bool done = false;  // under the pool's lock
  // Where the stream goes, and for a stream's last chunk what runs after it.
  io::Writer* out = nullptr;
  std::function<io::Status()> ended;
};

Lzma2ChunkPool::Lzma2ChunkPool(std::uint32_t threads, const lzma_options_lzma& options, Job* job)
    : options_(options), job_(job) {
  threads_.reserve(threads);
  for (std::uint32_t i = 0; i < threads; ++i) {
    auto thread = start_helper_thread([this] { work(); });
    if (thread) threads_.push_back(std::move(*thread));
    else start_error_ = std::move(thread.error());
  }
}

Lzma2ChunkPool::~Lzma2ChunkPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (auto& job : queue_) job->give_up = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

io::Status Lzma2ChunkPool::submit(std::shared_ptr<ChunkJob> job) {
  if (threads_.empty()) return io::fail(start_error_.value_or(io::Error(io::ErrorKind::Other, "no worker thread")));
  {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
  return {};
}

void Lzma2ChunkPool::wait(const ChunkJob& job) {
  std::unique_lock guard(lock_);
  job_done_.wait(guard, [&] { return job.done; });
}

void Lzma2ChunkPool::work() {
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = codec::huge_page_lzma_allocator();
  for (;;) {
    std::shared_ptr<ChunkJob> job;
    {
      std::unique_lock guard(lock_);
      work_ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!job->give_up)
      if (auto failure = run_helper_work([&] { encode(stream, *job); })) job->error = std::move(failure);
    {
      std::lock_guard guard(lock_);
      job->done = true;
    }
    job_done_.notify_all();
  }
  lzma_end(&stream);
}

bool Lzma2ChunkPool::stopping(ChunkJob& chunk) const {
  if (chunk.give_up) return true;
  if (!job_ || !job_->is_cancelled()) return false;
  chunk.error = io::Error::cancelled();
  return true;
}

void Lzma2ChunkPool::encode(lzma_stream& stream, ChunkJob& chunk) {
  const std::span<const std::uint8_t> input(chunk.input.get(), chunk.input_size);
  const std::vector<bool> store = slices_to_store(input, kInputSlice, options_.dict_size, kShortestStoredRun);
  // Runs of slices alike: stored ones as they are, the others each by a
  // fresh encoder whose stream (its end marker dropped) starts with a
  // dictionary reset. The chunk ends with its own end marker.
  for (std::size_t k = 0; k < store.size();) {
    std::size_t end = k;
    while (end < store.size() && store[end] == store[k]) ++end;
    const std::size_t begin_byte = k * kInputSlice;
    const std::span<const std::uint8_t> run =
        input.subspan(begin_byte, std::min(input.size(), end * kInputSlice) - begin_byte);
    const bool ok = store[k] ? store_run(chunk, run, k == 0) : compress_run(stream, chunk, run);
    if (!ok) return;
    k = end;
  }
  chunk.output.append(kEndMarker);
  chunk.input.reset();
}

bool Lzma2ChunkPool::store_run(ChunkJob& chunk, std::span<const std::uint8_t> run, bool first) {
  while (!run.empty()) {
    if (stopping(chunk)) return false;
    const std::size_t n = std::min(run.size(), kInputSlice);
    // A stream's first chunk must reset the dictionary; a stored chunk
    // after others only adds to it.
    const std::uint8_t header[] = {static_cast<std::uint8_t>(first ? 0x01 : 0x02),
                                   static_cast<std::uint8_t>((n - 1) >> 8), static_cast<std::uint8_t>(n - 1)};
    chunk.output.append(header);
    chunk.output.append(run.first(n));
    run = run.subspan(n);
    first = false;
    if (job_) job_->add_done(n);
  }
  return true;
}

bool Lzma2ChunkPool::compress_run(lzma_stream& stream, ChunkJob& chunk, std::span<const std::uint8_t> run) {
  lzma_filter filters[2];
  if (const lzma_ret rc = lzma_raw_encoder(&stream, filters_for(options_, filters)); rc != LZMA_OK) {
    chunk.error = lzma_error(rc);
    return false;
  }
  // Slice by slice; the last one finishes the stream.
  for (;;) {
    if (stopping(chunk)) return false;
    const std::size_t slice = std::min(run.size(), kInputSlice);
    const lzma_action action = slice == run.size() ? LZMA_FINISH : LZMA_RUN;
    stream.next_in = run.data();
    stream.avail_in = slice;
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK && (stream.avail_in > 0 || action == LZMA_FINISH)) {
      const std::span<std::uint8_t> room = chunk.output.room();
      stream.next_out = room.data();
      stream.avail_out = room.size();
      rc = lzma_code(&stream, action);
      chunk.output.used(room.size() - stream.avail_out);
    }
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
      chunk.error = lzma_error(rc);
      return false;
    }
    run = run.subspan(slice);
    if (job_) job_->add_done(slice);
    if (rc == LZMA_STREAM_END) break;
  }
  if (chunk.output.size() == 0 || chunk.output.last_byte() != kEndMarker[0]) {
    chunk.error = io::Error(io::ErrorKind::Other, "LZMA2 encoder: stream without end marker");
    return false;
  }
  chunk.output.drop_last();
  return true;
}

ChunkPipeline::ChunkPipeline(Lzma2ChunkPool& pool, std::size_t chunk_size)
    : pool_(pool), chunk_size_(chunk_size), window_(pool.threads() + 1) {}

ChunkPipeline::~ChunkPipeline() {
  for (auto& job : in_flight_) job->give_up = true;
  for (auto& job : in_flight_) pool_.wait(*job);
}

void ChunkPipeline::begin_stream(io::Writer& out, std::function<io::Status()> ended) {
  out_ = &out;
  ended_ = std::move(ended);
  stream_chunks_ = 0;
}

io::Status ChunkPipeline::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (!filling_) filling_ = std::make_shared<ChunkJob>(chunk_size_);
    const std::size_t n = std::min(data.size(), filling_->input_capacity - filling_->input_size);
    std::memcpy(filling_->input.get() + filling_->input_size, data.data(), n);
    filling_->input_size += n;
    data = data.subspan(n);
    if (filling_->input_size == filling_->input_capacity)
      if (auto r = submit(); !r) return r;
  }
  return {};
}

io::Status ChunkPipeline::end_stream() {
  // The stream's last chunk keeps its end marker and runs `ended` after it.
  std::function<io::Status()> ended = ended_ ? std::move(ended_) : [] { return io::Status(); };
  if ((filling_ && filling_->input_size > 0) || stream_chunks_ == 0) {
    if (!filling_) filling_ = std::make_shared<ChunkJob>(0);
    filling_->ended = std::move(ended);
    return submit();
  }
  filling_.reset();
  // Anything still in flight ends with this stream's last chunk.
  if (!in_flight_.empty()) {
    in_flight_.back()->ended = std::move(ended);
    return {};
  }
  // Every chunk of the stream is out already, without its end marker.
  if (auto r = io::write_all(*out_, kEndMarker); !r) return r;
  return ended();
}

io::Status ChunkPipeline::drain() {
  while (!in_flight_.empty())
    if (auto r = write_front(); !r) return r;
  return {};
}

io::Status ChunkPipeline::submit() {
  filling_->out = out_;
  if (auto r = pool_.submit(filling_); !r) return r;
  ++stream_chunks_;
  in_flight_.push_back(std::move(filling_));
  while (in_flight_.size() > window_)
    if (auto r = write_front(); !r) return r;
  return {};
}

io::Status ChunkPipeline::write_front() {
  std::shared_ptr<ChunkJob> job = in_flight_.front();
  pool_.wait(*job);
  in_flight_.pop_front();
  if (job->error) return io::fail(*job->error);
  if (job->output.size() == 0 || job->output.last_byte() != kEndMarker[0])
    return io::fail(io::ErrorKind::Other, "LZMA2 encoder: chunk without end marker");
  // Only the stream's last chunk keeps its end marker.
  if (auto r = job->output.write_to(*job->out, job->ended ? 0 : 1); !r) return r;
  if (job->ended) return job->ended();
  return {};
}

}  // namespace pz::sevenz
