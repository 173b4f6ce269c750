// LZMA2 encoders that write one raw LZMA2 stream: one encoder on the calling
// thread, or independent chunks compressed on worker threads and joined.
//
// Each chunk is a raw LZMA2 stream of its own that starts with a dictionary
// reset; with the end marker (one 0x00 byte) dropped from every chunk but the
// last, the chunks joined in order are one valid LZMA2 stream. Within a
// chunk, runs of input that look incompressible are written as stored LZMA2
// chunks without going through the encoder; the encoder starts afresh, with
// a dictionary reset, on the input after such a run.
//
// Given a job, the encoders count the input they have consumed into its
// `done` (from whichever thread consumes it) and stop with the cancellation
// error once it is cancelled, checking every few dozen KiB of input.
#pragma once

#include <lzma.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "io.hpp"
#include "job.hpp"

namespace pz::sevenz {

// Bytes in, one LZMA2 stream out to the writer given at creation.
class Lzma2Encoder : public io::Writer {
 public:
  // Ends the stream (end marker included) and hands every byte to the
  // writer below, which is not flushed.
  virtual io::Status finish() = 0;
};

// One encoder working on the calling thread, streaming. `job` may be null.
io::Result<std::unique_ptr<Lzma2Encoder>> single_lzma2_encoder(io::Writer& out, const lzma_options_lzma& options,
                                                               Job* job = nullptr);

struct ChunkJob;

// Worker threads that compress chunks, shared by the chunked encoders of one
// archive. Each thread keeps its liblzma encoder between chunks. When fewer
// threads start than asked, those that did do the work; with none, every
// submit fails with the error of the start. `job` may be null; otherwise it
// must outlive the pool.
class Lzma2ChunkPool {
 public:
  Lzma2ChunkPool(std::uint32_t threads, const lzma_options_lzma& options, Job* job = nullptr);
  ~Lzma2ChunkPool();
  Lzma2ChunkPool(const Lzma2ChunkPool&) = delete;
  Lzma2ChunkPool& operator=(const Lzma2ChunkPool&) = delete;

  std::uint32_t threads() const { return static_cast<std::uint32_t>(threads_.size()); }
  io::Status submit(std::shared_ptr<ChunkJob> job);
  // Waits until the job is compressed, failed or given up.
  void wait(const ChunkJob& job);

 private:
  void work();
  void encode(lzma_stream& stream, ChunkJob& chunk);
  // One run of a chunk's input as stored LZMA2 chunks (`first`: at the
  // chunk's start), or compressed by a fresh encoder; false when the chunk
  // stops.
  bool store_run(ChunkJob& chunk, std::span<const std::uint8_t> run, bool first);
  bool compress_run(lzma_stream& stream, ChunkJob& chunk, std::span<const std::uint8_t> run);
  // True when the chunk is to stop; for a cancelled job, with its error set.
  bool stopping(ChunkJob& chunk) const;

  lzma_options_lzma options_;
  Job* job_;
  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<std::shared_ptr<ChunkJob>> queue_;
  bool stopping_ = false;
  std::optional<io::Error> start_error_;
  std::vector<std::thread> threads_;
};

// Cuts streams into chunks of `chunk_size` bytes for the pool's threads and
// writes each chunk's LZMA2 out in order, each stream to its own writer. The
// chunks of a stream that has ended may still be compressing while the next
// stream is fed, so threads do not sit idle at the end of a stream. At most a
// chunk more than the pool has threads is in flight, plus the one being filled.
class ChunkPipeline {
 public:
  ChunkPipeline(Lzma2ChunkPool& pool, std::size_t chunk_size);
  // Gives up the chunks still in flight and waits for them.
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // What is written from now on is one stream for `out`; `ended` runs on
  // the calling thread once the stream's last byte has gone to `out` (in a
  // later call of write, end_stream or drain).
  void begin_stream(io::Writer& out, std::function<io::Status()> ended);
  io::Status write(std::span<const std::uint8_t> data);
  // Ends the stream begun last, without waiting for its chunks.
  io::Status end_stream();
  // Writes out every chunk in flight.
  io::Status drain();

 private:
  io::Status submit();
  io::Status write_front();

  Lzma2ChunkPool& pool_;
  std::size_t chunk_size_;
  std::size_t window_;
  io::Writer* out_ = nullptr;
  std::function<io::Status()> ended_;
  std::size_t stream_chunks_ = 0;
  std::shared_ptr<ChunkJob> filling_;
  std::deque<std::shared_ptr<ChunkJob>> in_flight_;
};

}  // namespace pz::sevenz
