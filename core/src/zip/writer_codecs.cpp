/*
 * Four compressors share the EntryCompressor interface: a plain copy, raw Deflate streamed through
 * zlib, libdeflate gathering an entry whole and switching to the zlib stream past a limit, and
 * Zstandard streaming. Each entry takes reset(level), any number of write calls, then finish, and
 * every packed byte goes to the sink as soon as it is produced. Contexts and output buffers stay
 * allocated from entry to entry, and the factory functions at the end build each kind.
 */
#include "zip/writer_codecs.hpp"

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <string>

namespace pz::zip {
namespace {

// Size of the scratch and output buffers of Stored and ZlibDeflate, so each put from them carries
// at most 64 KiB.
constexpr std::size_t kScratch = 64 * 1024;

io::Error codec_error(const std::string& what) { return io::Error(io::ErrorKind::Other, what); }

class Stored final : public EntryCompressor {
 public:
  io::Status reset(int) override { return {}; }
  io::Status write(std::span<const std::uint8_t> data, PackedSink& sink) override {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), scratch_.size());
      // The input is const but the sink may change the span in place (AES encrypts there), so
      // bytes are copied into scratch first.
      std::copy_n(data.begin(), n, scratch_.begin());
      if (auto r = sink.put(std::span(scratch_).first(n)); !r) return r;
      data = data.subspan(n);
    }
    return {};
  }
  io::Status finish(PackedSink&) override { return {}; }

 private:
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(kScratch);
};

// Raw Deflate (no zlib header) through zlib's streaming interface.
class ZlibDeflate final : public EntryCompressor {
 public:
  ~ZlibDeflate() override {
    if (ready_) deflateEnd(&z_);
  }

  io::Status reset(int level) override {
    // At the same level the existing stream is reused with deflateReset; a new level needs a fresh
    // deflateInit2, since the level is fixed at set-up here.
    if (ready_ && level == level_) {
      if (deflateReset(&z_) != Z_OK) return io::fail(codec_error("Deflate: reset failed"));
      return {};
    }
    if (ready_) deflateEnd(&z_);
    ready_ = false;
    z_ = {};
    // Window bits of -15 give raw Deflate with no zlib header or Adler-32 trailer, the form ZIP
    // stores.
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return io::fail(codec_error("Deflate: set-up failed"));
    ready_ = true;
    level_ = level;
    return {};
  }

  io::Status write(std::span<const std::uint8_t> data, PackedSink& sink) override {
    return run(data, Z_NO_FLUSH, sink);
  }
  io::Status finish(PackedSink& sink) override { return run({}, Z_FINISH, sink); }

 private:
  io::Status run(std::span<const std::uint8_t> data, int flush, PackedSink& sink) {
    // zlib's next_in is not const; deflate only reads through it.
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return io::fail(codec_error("Deflate: stream error"));
      const std::size_t produced = out_.size() - z_.avail_out;
      if (produced) {
        if (auto r = sink.put(std::span(out_).first(produced)); !r) return r;
      }
      // Without Z_FINISH the call is done once all input is taken and the output buffer was not
      // filled; a full buffer can mean deflate holds more output, so it loops. With Z_FINISH it
      // loops until Z_STREAM_END.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  z_stream z_{};
  bool ready_ = false;
  int level_ = -1;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(kScratch);
};

class Libdeflate final : public EntryCompressor {
 public:
  explicit Libdeflate(std::size_t whole_limit) : whole_limit_(whole_limit) {}
  ~Libdeflate() override {
    for (auto* c : compressors_)
      if (c) libdeflate_free_compressor(c);
  }

  io::Status reset(int level) override {
    level_ = level;
    pending_.clear();
    streaming_ = false;
    return {};
  }

  io::Status write(std::span<const std::uint8_t> data, PackedSink& sink) override {
    if (streaming_) return fallback_->write(data, sink);
    // With the 32 MiB default, 30 MiB gathered plus a 4 MiB write makes 34 MiB, over the limit, so
    // the entry switches to streaming from here.
    if (pending_.size() + data.size() <= whole_limit_) {
      pending_.insert(pending_.end(), data.begin(), data.end());
      return {};
    }
    // Too large for one call: continue as a stream from the gathered bytes.
    if (!fallback_) fallback_ = make_zlib_deflate();
    // The fallback is created once and reset at the entry's level, so it starts a new raw stream
    // for each entry that overflows.
    if (auto r = fallback_->reset(level_); !r) return r;
    streaming_ = true;
    if (auto r = fallback_->write(pending_, sink); !r) return r;
    pending_.clear();
    // The gathered buffer is released, since this entry's remaining data streams through the
    // fallback.
    pending_.shrink_to_fit();
    return fallback_->write(data, sink);
  }

  io::Status finish(PackedSink& sink) override {
    if (streaming_) return fallback_->finish(sink);
    auto* c = compressor(level_);
    if (!c) return io::fail(codec_error("Deflate: set-up failed"));
    // The buffer is sized to libdeflate's bound, so compression cannot run out of room and a
    // result of 0 can only mean failure.
    out_.resize(libdeflate_deflate_compress_bound(c, pending_.size()));
    const std::size_t n = libdeflate_deflate_compress(c, pending_.data(), pending_.size(), out_.data(), out_.size());
    if (n == 0) return io::fail(codec_error("Deflate: compression failed"));
    pending_.clear();
    return sink.put(std::span(out_).first(n));
  }

 private:
  libdeflate_compressor* compressor(int level) {
    // Levels outside 0..12 give null, reported as a set-up failure; each level's compressor is
    // allocated on first use and kept until destruction.
    if (level < 0 || level >= static_cast<int>(compressors_.size())) return nullptr;
    if (!compressors_[level]) compressors_[level] = libdeflate_alloc_compressor(level);
    return compressors_[level];
  }

  std::size_t whole_limit_;
  int level_ = 6;
  bool streaming_ = false;
  std::vector<std::uint8_t> pending_, out_;
  std::array<libdeflate_compressor*, 13> compressors_{};
  std::unique_ptr<EntryCompressor> fallback_;
};

class Zstd final : public EntryCompressor {
 public:
  Zstd() : cctx_(ZSTD_createCCtx()) {}
  ~Zstd() override { ZSTD_freeCCtx(cctx_); }

  io::Status reset(int level) override {
    // A failed ZSTD_createCCtx leaves cctx_ null; it is caught here, at the first entry.
    if (!cctx_) return io::fail(codec_error("Zstandard: set-up failed"));
    // Session and parameters are both reset, so each entry is a fresh frame with only the level
    // set below.
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return io::fail(codec_error(std::string("Zstandard: ") + ZSTD_getErrorName(rc)));
    return {};
  }

  io::Status write(std::span<const std::uint8_t> data, PackedSink& sink) override {
    return run(data, ZSTD_e_continue, sink);
  }
  io::Status finish(PackedSink& sink) override { return run({}, ZSTD_e_end, sink); }

 private:
  io::Status run(std::span<const std::uint8_t> data, ZSTD_EndDirective mode, PackedSink& sink) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(rc)) return io::fail(codec_error(std::string("Zstandard: ") + ZSTD_getErrorName(rc)));
      if (out.pos) {
        if (auto r = sink.put(std::span(out_).first(out.pos)); !r) return r;
      }
      // When ending, a return of 0 means the frame is fully flushed; otherwise it returns once all
      // input is consumed, and output can still wait inside the context until a later call.
      if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) return {};
    }
  }

  ZSTD_CCtx* cctx_;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(ZSTD_CStreamOutSize());
};

}  // namespace

std::unique_ptr<EntryCompressor> make_stored() { return std::make_unique<Stored>(); }
std::unique_ptr<EntryCompressor> make_zlib_deflate() { return std::make_unique<ZlibDeflate>(); }
std::unique_ptr<EntryCompressor> make_libdeflate(std::size_t whole_limit) {
  return std::make_unique<Libdeflate>(whole_limit);
}
std::unique_ptr<EntryCompressor> make_zstd() { return std::make_unique<Zstd>(); }

}  // namespace pz::zip
