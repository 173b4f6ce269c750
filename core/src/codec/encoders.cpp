/*
 * Implements the xz, Zstandard, bzip2 and pass-through encoders behind StreamEncoder. CodecEncoder
 * owns the writer, a 32 KiB scratch buffer and a finished flag, and turns write, flush and finish
 * into a call of the subclass's step with Run, Flush or Finish. Each step loops over its library
 * call, handing every filled part of the scratch buffer to the writer through emit, until that
 * library's stop condition holds. The xz and Zstandard steps also report pending input to an
 * optional job after each pass and stop if it was cancelled. The factories build an encoder, call
 * its init with the settings and hand it out only if init succeeded.
 */
#include "codec/encoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression, exported by the shared library
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "background_frees.hpp"

namespace pz::codec {

namespace {

// Each step maps these three onto its library's own run, flush and end actions.
enum class Step { Run, Flush, Finish };

// The common frame of the codec encoders: write feeds input, flush pushes
// out everything fed so far, finish ends the stream once.
class CodecEncoder : public StreamEncoder {
 public:
  explicit CodecEncoder(io::WriterBox out, JobRef job = nullptr)
      : out_(std::move(out)), job_(std::move(job)), buf_(kEncoderOutputSize) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    // Only write fails once finished; flush and finish then just flush the writer.
    if (finished_) return io::fail(io::ErrorKind::Other, "write after the end of the compressed stream");
    // An empty write never reaches the library.
    if (data.empty()) return 0;
    // Every step takes all of its input before returning successfully, so the whole size is
    // reported as written.
    if (auto ok = step(data, Step::Run); !ok) return io::fail(ok.error());
    return data.size();
  }

  io::Status flush() override {
    if (!finished_) {
      if (auto ok = step({}, Step::Flush); !ok) return ok;
    }
    return out_->flush();
  }

  CoreStatus finish() override {
    if (!finished_) {
      // finished_ is set only after a successful Finish step, so a failed finish leaves the
      // encoder open and a later finish runs the Finish step again.
      if (auto ok = step({}, Step::Finish); !ok) return fail(CoreError::from_io(ok.error()));
      finished_ = true;
    }
    if (auto ok = out_->flush(); !ok) return fail(CoreError::from_io(ok.error()));
    return {};
  }

 protected:
  virtual io::Status step(std::span<const std::uint8_t> in, Step s) = 0;

  // n is how many bytes the library has just written into buf_; each pass of a step starts again
  // at the front of buf_.
  io::Status emit(std::size_t n) {
    if (n == 0) return {};
    return io::write_all(*out_, std::span<const std::uint8_t>(buf_.data(), n));
  }

  // For encoders whose threads hold input: tells the job how much of what it
  // counted is still waiting to be compressed, and whether to stop.
  io::Status report(std::uint64_t taken_in, std::uint64_t compressed) {
    if (!job_) return {};
    // Pending is the input taken but not yet compressed, floored at zero: 10 MiB taken and 6 MiB
    // compressed leaves 4 MiB pending.
    job_->set_pending(taken_in > compressed ? taken_in - compressed : 0);
    // The cancel check's status is returned, so a failure here ends the step loop that called
    // report.
    return check_cancel(*job_);
  }

  io::WriterBox out_;
  JobRef job_;
  std::vector<std::uint8_t> buf_;
  bool finished_ = false;
};

class Passthrough final : public StreamEncoder {
 public:
  explicit Passthrough(io::WriterBox out) : out_(std::move(out)) {}
  // The writer's own count is returned, so a short write stays short.
  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override { return out_->write(data); }
  io::Status flush() override { return out_->flush(); }
  CoreStatus finish() override {
    if (auto ok = out_->flush(); !ok) return fail(CoreError::from_io(ok.error()));
    return {};
  }

 private:
  io::WriterBox out_;
};

// The codec name leads the message, e.g. "xz: data is corrupt".
io::Error codec_error(const char* codec, const std::string& what) {
  return io::Error(io::ErrorKind::Other, std::string(codec) + ": " + what);
}

// ---- xz -------------------------------------------------------------------------

std::string lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    case LZMA_DATA_ERROR: return "data is corrupt";
    case LZMA_BUF_ERROR: return "no progress is possible";
    case LZMA_PROG_ERROR: return "programming error";
    // Other return codes are shown by their number.
    default: return "error " + std::to_string(static_cast<int>(rc));
  }
}

class XzEncoder final : public CodecEncoder {
 public:
  XzEncoder(io::WriterBox out, JobRef job) : CodecEncoder(std::move(out), std::move(job)) {}
  ~XzEncoder() override { lzma_end(&s_); }

  io::Status init(std::uint32_t preset, std::uint32_t threads) {
    lzma_mt mt{};
    mt.flags = 0;
    mt.threads = threads;
    // 0 lets liblzma choose its default block size.
    mt.block_size = 0;
    // A whole block can take its thread a minute at high presets: without a
    // timeout lzma_code would wait for it, deaf to a cancel.
    mt.timeout = kCancelPollMs;
    mt.preset = preset;
    mt.filters = nullptr;
    mt.check = LZMA_CHECK_CRC64;
    const lzma_ret rc = lzma_stream_encoder_mt(&s_, &mt);
    if (rc != LZMA_OK) return io::fail(codec_error("xz", lzma_text(rc)));
    return {};
  }

 protected:
  io::Status step(std::span<const std::uint8_t> in, Step s) override {
    // A full flush ends the current block, so everything fed so far comes out.
    const lzma_action action = s == Step::Run ? LZMA_RUN : s == Step::Flush ? LZMA_FULL_FLUSH : LZMA_FINISH;
    // Flush and Finish steps pass no input.
    s_.next_in = in.data();
    s_.avail_in = in.size();
    for (;;) {
      s_.next_out = buf_.data();
      s_.avail_out = buf_.size();
      const lzma_ret rc = lzma_code(&s_, action);
      // Only LZMA_OK and LZMA_STREAM_END let the loop go on.
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) return io::fail(codec_error("xz", lzma_text(rc)));
      if (auto ok = emit(buf_.size() - s_.avail_out); !ok) return ok;
      std::uint64_t compressed = 0, produced = 0;
      lzma_get_progress(&s_, &compressed, &produced);
      // At stream end all taken input counts as compressed, so the pending amount drops to zero.
      if (auto ok = report(s_.total_in, rc == LZMA_STREAM_END ? s_.total_in : compressed); !ok) return ok;
      if (rc == LZMA_STREAM_END) return {};
      // A Run step ends once all input is taken and the output buffer was not filled; a full
      // buffer may mean more output is waiting, so the loop goes round again. Flush and Finish
      // steps end only on LZMA_STREAM_END.
      if (action == LZMA_RUN && s_.avail_in == 0 && s_.avail_out != 0) return {};
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

// ---- Zstandard -----------------------------------------------------------------

class ZstdEncoder final : public CodecEncoder {
 public:
  ZstdEncoder(io::WriterBox out, JobRef job) : CodecEncoder(std::move(out), std::move(job)), cctx_(ZSTD_createCCtx()) {}
  ~ZstdEncoder() override {
    // With a cancelled job, the context is freed off this thread rather than waited on.
    if (job_ && job_->is_cancelled())
      free_later(cctx_);
    else
      ZSTD_freeCCtx(cctx_);
  }

  io::Status init(int level, std::uint32_t workers, bool long_distance) {
    // A failed ZSTD_createCCtx leaves cctx_ null; it is caught here, before any parameter is set.
    if (!cctx_) return io::fail(codec_error("zstd", "cannot allocate memory"));
    if (auto ok = set(ZSTD_c_compressionLevel, level); !ok) return ok;
    // The worker count is clamped to INT_MAX to fit the int parameter.
    if (auto ok = set(ZSTD_c_nbWorkers, static_cast<int>(std::min<std::uint32_t>(workers, INT_MAX))); !ok) return ok;
    if (long_distance) {
      if (auto ok = set(ZSTD_c_enableLongDistanceMatching, 1); !ok) return ok;
    }
    return {};
  }

 protected:
  io::Status step(std::span<const std::uint8_t> in, Step s) override {
    const ZSTD_EndDirective mode = s == Step::Run ? ZSTD_e_continue : s == Step::Flush ? ZSTD_e_flush : ZSTD_e_end;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      const std::size_t remaining = ZSTD_compressStream2(cctx_, &output, &input, mode);
      if (ZSTD_isError(remaining)) return io::fail(codec_error("zstd", ZSTD_getErrorName(remaining)));
      if (auto ok = emit(output.pos); !ok) return ok;
      const ZSTD_frameProgression p = ZSTD_getFrameProgression(cctx_);
      // ingested counts input the context has taken and consumed counts input it has compressed;
      // their difference is what its workers still hold.
      if (auto ok = report(p.ingested, p.consumed); !ok) return ok;
      // A continue step ends once all input is taken; flush and end steps end only when nothing
      // remains in the context's buffers.
      if (mode == ZSTD_e_continue ? input.pos == input.size : remaining == 0) return {};
    }
  }

 private:
  io::Status set(ZSTD_cParameter p, int value) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx_, p, value);
    if (ZSTD_isError(rc)) return io::fail(codec_error("zstd", ZSTD_getErrorName(rc)));
    return {};
  }

  // Freeing a context waits for the jobs its workers have begun, which at
  // the high levels can take many seconds. A cancelled job need not wait:
  // its output is no longer wanted.
  static void free_later(ZSTD_CCtx* cctx) {
    // The lambda takes over the raw pointer, so the destructor does not free it itself.
    free_in_background([cctx] { ZSTD_freeCCtx(cctx); });
  }

  ZSTD_CCtx* cctx_;
};

// ---- bzip2 ----------------------------------------------------------------------

class Bzip2Encoder final : public CodecEncoder {
 public:
  explicit Bzip2Encoder(io::WriterBox out) : CodecEncoder(std::move(out)) {}
  ~Bzip2Encoder() override {
    // ready_ makes sure BZ2_bzCompressEnd runs only after a successful BZ2_bzCompressInit.
    if (ready_) BZ2_bzCompressEnd(&s_);
  }

  io::Status init(int block_size_100k, int work_factor) {
    const int rc = BZ2_bzCompressInit(&s_, block_size_100k, 0, work_factor);
    if (rc != BZ_OK) return io::fail(codec_error("bzip2", rc == BZ_MEM_ERROR ? "cannot allocate memory" : "bad parameters"));
    ready_ = true;
    return {};
  }

 protected:
  io::Status step(std::span<const std::uint8_t> in, Step s) override {
    // The loop runs at least once, so a Flush or Finish step with empty input still reaches the
    // library.
    do {
      // avail_in is unsigned, so input is fed in slices of at most UINT_MAX bytes; every slice but
      // the last is run with BZ_RUN, and only the last one carries the flush or finish.
      const std::size_t piece = std::min<std::size_t>(in.size(), UINT_MAX);
      s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
      s_.avail_in = static_cast<unsigned>(piece);
      const bool last_piece = piece == in.size();
      const int action = !last_piece || s == Step::Run ? BZ_RUN : s == Step::Flush ? BZ_FLUSH : BZ_FINISH;
      for (;;) {
        s_.next_out = reinterpret_cast<char*>(buf_.data());
        s_.avail_out = static_cast<unsigned>(buf_.size());
        const int rc = BZ2_bzCompress(&s_, action);
        if (rc < 0) return io::fail(codec_error("bzip2", "error " + std::to_string(rc)));
        if (auto ok = emit(buf_.size() - s_.avail_out); !ok) return ok;
        // A run stops once its slice is taken; a flush stops when bzip2 returns BZ_RUN_OK and a
        // finish when it returns BZ_STREAM_END, with any other success code looping for more
        // output.
        if (action == BZ_RUN ? s_.avail_in == 0 : rc == (action == BZ_FINISH ? BZ_STREAM_END : BZ_RUN_OK)) break;
      }
      in = in.subspan(piece);
    } while (!in.empty());
    return {};
  }

 private:
  bz_stream s_{};
  bool ready_ = false;
};

template <class E, class... Args>
io::Result<std::unique_ptr<StreamEncoder>> make(std::unique_ptr<E> e, Args... args) {
  // On a failed init the encoder is destroyed here, its destructor undoing whatever init had set
  // up.
  if (auto ok = e->init(args...); !ok) return io::fail(ok.error());
  return std::unique_ptr<StreamEncoder>(std::move(e));
}

}  // namespace

// Pass-through has no set-up, so it cannot fail.
std::unique_ptr<StreamEncoder> passthrough_encoder(io::WriterBox out) {
  return std::make_unique<Passthrough>(std::move(out));
}

io::Result<std::unique_ptr<StreamEncoder>> xz_encoder(io::WriterBox out, std::uint32_t preset, std::uint32_t threads,
                                                      JobRef job) {
  return make(std::make_unique<XzEncoder>(std::move(out), std::move(job)), preset, threads);
}

io::Result<std::unique_ptr<StreamEncoder>> zstd_encoder(io::WriterBox out, int level, std::uint32_t workers,
                                                        bool long_distance, JobRef job) {
  return make(std::make_unique<ZstdEncoder>(std::move(out), std::move(job)), level, workers, long_distance);
}

// No job is passed, so bzip2 reports no progress and no cancel is checked while it works.
io::Result<std::unique_ptr<StreamEncoder>> bzip2_encoder(io::WriterBox out, int block_size_100k,
                                                         int work_factor) {
  return make(std::make_unique<Bzip2Encoder>(std::move(out)), block_size_100k, work_factor);
}

}  // namespace pz::codec
