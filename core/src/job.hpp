// The reader wrappers that check a job's cancel flag and count its progress.
#pragma once

#include <cstdint>
#include <span>

#include "io.hpp"
#include "pz/job.hpp"

namespace pz {

// Wraps a reader: each read first checks the job's cancel flag (failing with
// the cancellation error without touching the inner reader), then reads, then
// adds the count to `done`. Seeks go straight to the inner reader when it is
// seekable, unchecked and uncounted.
class Counting final : public io::ReadSeek {
 public:
  Counting(io::ReaderBox inner, JobRef job) : inner_(std::move(inner)), job_(std::move(job)) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  io::Result<std::uint64_t> seek(io::SeekFrom to) override;

  io::Reader& inner() { return *inner_; }
  const JobRef& job() const { return job_; }

 private:
  io::ReaderBox inner_;
  JobRef job_;
};

// Wraps a reader like Counting but counts nothing: for inputs whose bytes are
// counted where they are consumed (the 7z writer's encoders count what they
// have compressed, not what was read ahead for them).
class CancelChecked final : public io::Reader {
 public:
  CancelChecked(io::ReaderBox inner, JobRef job) : inner_(std::move(inner)), job_(std::move(job)) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  io::ReaderBox inner_;
  JobRef job_;
};

// A view of at most `limit` bytes over a borrowed reader. At its limit it
// answers end of stream without reading (and so without a cancel check).
class Limited final : public io::Reader {
 public:
  Limited(io::Reader& inner, std::uint64_t limit) : inner_(inner), remaining_(limit) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::uint64_t remaining() const { return remaining_; }

 private:
  io::Reader& inner_;
  std::uint64_t remaining_;
};

// A reader for an operation that keeps no progress (a listing, a preview):
// each read takes at most 64 KiB from the inner reader, the job's cancel flag
// tested first, so that a read of much data, or of data decoded from little,
// stops soon after a cancel. Seeks go straight to the inner reader when it is
// seekable. The inner reader is owned or borrowed; the job is borrowed.
class Cancellable final : public io::ReadSeek {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  Cancellable(io::Reader& inner, const Job& job) : inner_(&inner), job_(job) {}
  Cancellable(io::ReaderBox inner, const Job& job) : owned_(std::move(inner)), inner_(owned_.get()), job_(job) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  io::Result<std::uint64_t> seek(io::SeekFrom to) override;

 private:
  io::ReaderBox owned_;
  io::Reader* inner_;
  const Job& job_;
};

}  // namespace pz
