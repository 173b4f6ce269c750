// Streaming encoders of the single-stream formats. Each owns the writer it
// compresses into and hands it output in pieces of at most 32 KiB.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/stream_encoder.hpp"
#include "io.hpp"
#include "job.hpp"

namespace pz::codec {

inline constexpr std::size_t kEncoderOutputSize = 32 * 1024;
// How long a multi-threaded encoder may wait for its threads before it looks
// at the job's cancel flag again.
inline constexpr std::uint32_t kCancelPollMs = 100;

// No compression: bytes go to the writer unchanged; finish flushes it.
std::unique_ptr<StreamEncoder> passthrough_encoder(io::WriterBox out);
// gzip around raw Deflate: no name, modification time 0, operating system
// 255, extra flags from the level. One member, its Deflate stream made in
// pieces on `threads` threads.
io::Result<std::unique_ptr<StreamEncoder>> gzip_encoder(io::WriterBox out, int level, std::uint32_t threads);
// xz with liblzma's multi-threaded encoder: the preset, CRC64, `threads`
// threads and liblzma's default block size. With a job, the input its threads
// hold is left out of the job's progress, and a cancel stops it while they work.
io::Result<std::unique_ptr<StreamEncoder>> xz_encoder(io::WriterBox out, std::uint32_t preset, std::uint32_t threads,
                                                      JobRef job);
// Zstandard with `workers` worker threads, long-distance matching on request;
// a job as for xz.
io::Result<std::unique_ptr<StreamEncoder>> zstd_encoder(io::WriterBox out, int level, std::uint32_t workers,
                                                        bool long_distance, JobRef job);
// bzip2 with blocks of `block_size_100k` x 100,000 bytes.
io::Result<std::unique_ptr<StreamEncoder>> bzip2_encoder(io::WriterBox out, int block_size_100k,
                                                         int work_factor);

}  // namespace pz::codec
