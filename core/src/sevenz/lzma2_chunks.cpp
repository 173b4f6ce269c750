#include "sevenz/lzma2_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "codec/lzma_huge_pages.hpp"
#include "helper_threads.hpp"

namespace pz::sevenz {

namespace {

constexpr std::size_t kOutputPiece = 64 * 1024;
// A running chunk checks for a stop request after this much input.
constexpr std::size_t kInputSlice = 128 * 1024;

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
  explicit SingleEncoder(io::Writer& out) : out_(out), buffer_(kOutputPiece) {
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
    stream_.next_in = data.data();
    stream_.avail_in = data.size();
    while (stream_.avail_in > 0)
      if (auto r = step(LZMA_RUN); !r) return io::fail(r.error());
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
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

io::Result<std::unique_ptr<Lzma2Encoder>> single_lzma2_encoder(io::Writer& out, const lzma_options_lzma& options) {
  auto encoder = std::make_unique<SingleEncoder>(out);
  if (auto r = encoder->init(options); !r) return io::fail(r.error());
  return encoder;
}

// One chunk: its input, and after compression its LZMA2 stream or an error.
// Buffers are left uninitialised so that only the bytes used take memory.
struct ChunkJob {
  explicit ChunkJob(std::size_t capacity)
      : input(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), input_capacity(capacity) {}

  std::unique_ptr<std::uint8_t[]> input;
  std::size_t input_capacity;
  std::size_t input_size = 0;
  std::unique_ptr<std::uint8_t[]> output;
  std::size_t output_size = 0;
  std::optional<io::Error> error;
  std::atomic<bool> give_up{false};
  bool done = false;  // under the pool's lock
  // Where the stream goes, and for a stream's last chunk what runs after it.
  io::Writer* out = nullptr;
  std::function<io::Status()> ended;
};

Lzma2ChunkPool::Lzma2ChunkPool(std::uint32_t threads, const lzma_options_lzma& options) : options_(options) {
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

void Lzma2ChunkPool::encode(lzma_stream& stream, ChunkJob& job) {
  lzma_filter filters[2];
  if (const lzma_ret rc = lzma_raw_encoder(&stream, filters_for(options_, filters)); rc != LZMA_OK) {
    job.error = lzma_error(rc);
    return;
  }
  // LZMA2 never grows data by more than its chunk headers; the block bound
  // covers them with room to spare.
  const std::size_t bound = lzma_block_buffer_bound(job.input_size) + 64;
  job.output = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  stream.next_out = job.output.get();
  stream.avail_out = bound;
  stream.next_in = job.input.get();
  std::size_t left = job.input_size;
  lzma_ret rc = LZMA_OK;
  while (left > 0) {
    if (job.give_up) return;
    const std::size_t slice = std::min(left, kInputSlice);
    stream.avail_in = slice;
    while (stream.avail_in > 0 && rc == LZMA_OK) rc = lzma_code(&stream, LZMA_RUN);
    if (rc != LZMA_OK) break;
    left -= slice;
  }
  while (rc == LZMA_OK) rc = lzma_code(&stream, LZMA_FINISH);
  if (rc != LZMA_STREAM_END) {
    job.error = lzma_error(rc == LZMA_OK ? LZMA_BUF_ERROR : rc);
    return;
  }
  job.output_size = bound - stream.avail_out;
  job.input.reset();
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
  static constexpr std::uint8_t kEndMarker[] = {0x00};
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
  if (job->output_size == 0 || job->output[job->output_size - 1] != 0x00)
    return io::fail(io::ErrorKind::Other, "LZMA2 encoder: chunk without end marker");
  // Only the stream's last chunk keeps its end marker.
  const std::size_t keep = job->ended ? job->output_size : job->output_size - 1;
  if (auto r = io::write_all(*job->out, std::span<const std::uint8_t>(job->output.get(), keep)); !r) return r;
  if (job->ended) return job->ended();
  return {};
}

}  // namespace pz::sevenz
