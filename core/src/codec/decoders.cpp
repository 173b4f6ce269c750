#include "codec/decoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
// For ZSTD_createDStream_advanced: the decoder's memory comes from our allocator.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "codec/huge_page_blocks.hpp"
#include "codec/input_buffer.hpp"
#include "codec/memory_limit.hpp"

namespace pz::codec {

namespace {

constexpr std::size_t kInputBuffer = 8192;
// The multi-threaded xz decoder hands whole blocks to its threads: larger
// reads of the input keep them fed.
constexpr std::size_t kXzInputBuffer = 256 * 1024;
// Zstandard's window logs: the decoder's default limit and the format's
// largest on 64-bit systems.
constexpr int kZstdDefaultWindowLog = 27, kZstdLargestWindowLog = 31;

io::Error data_error(std::string text) { return io::Error(io::ErrorKind::InvalidData, std::move(text)); }
io::Error trailing_data(const char* format) {
  return data_error(std::string("unexpected data after the end of the ") + format + " stream");
}

// Passes over zero bytes up to the end of the input: true when nothing else
// follows them.
io::Result<bool> only_zeros_follow(InputBuffer& in) {
  for (;;) {
    auto more = in.fill();
    if (!more) return io::fail(more.error());
    if (!*more) return true;
    const std::uint8_t* p = in.data();
    const std::size_t n = in.available();
    const std::size_t zeros = static_cast<std::size_t>(std::find_if(p, p + n, [](std::uint8_t b) { return b != 0; }) - p);
    in.consume(zeros);
    if (zeros < n) return false;
  }
}

class GzipDecoder final : public io::Reader {
  static constexpr std::uint8_t kGzipMagic = 0x1F;  // the first byte of a member

 public:
  explicit GzipDecoder(io::ReaderBox input) : in_(std::move(input), kInputBuffer) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GzipDecoder() override {
    if (ok_) inflateEnd(&z_);
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return io::fail(io::ErrorKind::Other, "could not start the gzip decoder");
    if (pending_) return io::fail(*pending_);
    if (out.empty() || done_) return 0;
    for (;;) {
      if (member_ended_) {
        // Another member follows only when more input does. Zero padding
        // after the last member (as tapes and some writers leave) ends the
        // stream, as gzip reads it; other bytes that begin no member are
        // damage after the data.
        auto more = in_.fill();
        if (!more) return io::fail(more.error());
        if (*more && in_.data()[0] == 0) {
          auto zeros = only_zeros_follow(in_);
          if (!zeros) return io::fail(zeros.error());
          if (!*zeros) {
            pending_ = trailing_data("gzip");
            return io::fail(*pending_);
          }
          more = false;
        }
        if (!*more) {
          done_ = true;
          return 0;
        }
        if (in_.data()[0] != kGzipMagic) {
          pending_ = trailing_data("gzip");
          return io::fail(*pending_);
        }
        inflateReset(&z_);
        member_ended_ = false;
      }
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      if (!*more) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of gzip stream"));
      z_.next_in = const_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(in_.available());
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_.consume(in_.available() - z_.avail_in);
      std::size_t produced = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Hand out what was decoded before the damage; the error comes next.
        io::Error err = error_of(rc);
        if (produced == 0) return io::fail(std::move(err));
        pending_ = std::move(err);
      }
      if (produced > 0) return produced;
    }
  }

 private:
  io::Error error_of(int rc) const {
    if (rc == Z_MEM_ERROR) return io::Error(io::ErrorKind::Other, "out of memory");
    const std::string msg = z_.msg ? z_.msg : "";
    if (msg == "incorrect data check" || msg == "incorrect length check")
      return data_error("corrupt gzip stream does not have a matching checksum");
    if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set")
      return data_error("invalid gzip header");
    return data_error("corrupt deflate stream");
  }

  InputBuffer in_;
  z_stream z_;
  std::optional<io::Error> pending_;
  bool ok_ = false;
  bool member_ended_ = false;
  bool done_ = false;
};

class XzDecoder final : public io::Reader {
 public:
  explicit XzDecoder(io::ReaderBox input) : in_(std::move(input), kXzInputBuffer), limit_(decoder_memory_limit()) {}
  ~XzDecoder() override { lzma_end(&s_); }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!started_) {
      started_ = true;
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      init_rc_ = start();
    }
    if (init_rc_ != LZMA_OK) return io::fail(io::ErrorKind::Other, "could not start the xz decoder");
    if (pending_ != LZMA_OK) return io::fail(error_of(pending_));
    if (out.empty() || done_) return 0;
    for (;;) {
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      s_.next_in = in_.data();
      s_.avail_in = in_.available();
      s_.next_out = out.data();
      s_.avail_out = out.size();
      lzma_ret rc = lzma_code(&s_, *more ? LZMA_RUN : LZMA_FINISH);
      in_.consume(in_.available() - s_.avail_in);
      std::size_t produced = out.size() - s_.avail_out;
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (rc != LZMA_OK) {
        if (produced > 0) {
          pending_ = rc;
          return produced;
        }
        return io::fail(error_of(rc));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  io::Error error_of(lzma_ret rc) {
    switch (rc) {
      case LZMA_BUF_ERROR: return io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of xz stream");
      case LZMA_FORMAT_ERROR: return data_error("xz: file format not recognized");
      case LZMA_OPTIONS_ERROR: return data_error("xz: unsupported options");
      case LZMA_DATA_ERROR: return data_error("xz: compressed data is corrupt");
      case LZMA_MEM_ERROR: return io::Error(io::ErrorKind::Other, "xz: out of memory");
      case LZMA_MEMLIMIT_ERROR: return memory_limit_error("xz", lzma_memusage(&s_), limit_);
      case LZMA_UNSUPPORTED_CHECK: return data_error("xz: unsupported integrity check");
      default: return io::Error(io::ErrorKind::Other, "xz: internal error " + std::to_string(rc));
    }
  }

  // An .xz stream goes to liblzma's multi-threaded decoder: the blocks of
  // a multi-block stream (as multi-threaded encoders write them) are decoded
  // on every processor, all threads together within the one memory limit
  // (past it the decoder uses fewer threads). Anything else (.lzma) goes to
  // the auto decoder.
  lzma_ret start() {
    static constexpr std::uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    const bool xz = in_.available() >= sizeof kXzMagic && std::memcmp(in_.data(), kXzMagic, sizeof kXzMagic) == 0;
    if (!xz) return lzma_auto_decoder(&s_, limit_, LZMA_CONCATENATED);
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    mt.threads = online > 0 ? static_cast<std::uint32_t>(online) : 1;
    mt.memlimit_threading = limit_;
    mt.memlimit_stop = limit_;
    return lzma_stream_decoder_mt(&s_, &mt);
  }

  InputBuffer in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::uint64_t limit_;
  bool started_ = false;
  lzma_ret init_rc_ = LZMA_OK;
  lzma_ret pending_ = LZMA_OK;
  bool done_ = false;
};

class ZstdDecoder final : public io::Reader {
 public:
  ZstdDecoder(io::ReaderBox input, ZSTD_DStream* ds) : in_(std::move(input), ZSTD_DStreamInSize()), ds_(ds) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (pending_) return io::fail(*pending_);
    if (out.empty()) return 0;
    for (;;) {
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      if (!*more) {
        if (in_frame_) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "incomplete frame"));
        return 0;
      }
      ZSTD_inBuffer ib{in_.data(), in_.available(), 0};
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      std::size_t rc = ZSTD_decompressStream(ds_, &ob, &ib);
      in_.consume(ib.pos);
      if (ZSTD_isError(rc)) {
        // What was decoded before the damage is handed out first, so that
        // the error comes at the same place whatever the size of the reads.
        pending_ = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
                       ? memory_limit_error("zstd", std::nullopt, decoder_memory_limit())
                       : data_error(std::string("zstd: ") + ZSTD_getErrorName(rc));
        if (ob.pos == 0) return io::fail(*pending_);
        return ob.pos;
      }
      in_frame_ = rc != 0;
      if (ob.pos > 0) return ob.pos;
    }
  }

 private:
  InputBuffer in_;
  ZSTD_DStream* ds_;
  bool in_frame_ = false;
  std::optional<io::Error> pending_;  // the error that ends the output
};

class Bzip2Decoder final : public io::Reader {
 public:
  explicit Bzip2Decoder(io::ReaderBox input) : in_(std::move(input), kInputBuffer) { start(); }
  ~Bzip2Decoder() override {
    if (live_) BZ2_bzDecompressEnd(&s_);
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (pending_) return io::fail(*pending_);
    if (out.empty() || done_) return 0;
    for (;;) {
      if (stream_ended_) {
        auto more = in_.fill();
        if (!more) return io::fail(more.error());
        if (!*more) {
          done_ = true;
          return 0;
        }
        if (in_.data()[0] != 'B') {
          pending_ = trailing_data("bzip2");
          return io::fail(*pending_);
        }
        BZ2_bzDecompressEnd(&s_);
        live_ = false;
        start();
        stream_ended_ = false;
      }
      if (!live_) return io::fail(io::ErrorKind::Other, "could not start the bzip2 decoder");
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      if (!*more) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of bzip2 stream"));
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      s_.avail_in = static_cast<unsigned>(in_.available());
      s_.next_out = reinterpret_cast<char*>(out.data());
      s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT32_MAX));
      int rc = BZ2_bzDecompress(&s_);
      in_.consume(in_.available() - s_.avail_in);
      std::size_t produced = out.size() - s_.avail_out;
      if (rc == BZ_STREAM_END) {
        stream_ended_ = true;
      } else if (rc != BZ_OK) {
        io::Error err = rc == BZ_DATA_ERROR_MAGIC ? data_error("bzip2: not a bzip2 stream")
                        : rc == BZ_MEM_ERROR      ? io::Error(io::ErrorKind::Other, "bzip2: out of memory")
                                                  : data_error("bzip2: compressed data is corrupt");
        if (produced == 0) return io::fail(std::move(err));
        pending_ = std::move(err);
      }
      if (produced > 0) return produced;
    }
  }

 private:
  void start() {
    std::memset(&s_, 0, sizeof s_);
    live_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  }

  InputBuffer in_;
  bz_stream s_;
  std::optional<io::Error> pending_;
  bool live_ = false;
  bool stream_ended_ = false;
  bool done_ = false;
};

}  // namespace

io::ReaderBox gzip_decoder(io::ReaderBox input) { return std::make_unique<GzipDecoder>(std::move(input)); }
io::ReaderBox xz_decoder(io::ReaderBox input) { return std::make_unique<XzDecoder>(std::move(input)); }
io::ReaderBox bzip2_decoder(io::ReaderBox input) { return std::make_unique<Bzip2Decoder>(std::move(input)); }

io::Result<io::ReaderBox> zstd_decoder(io::ReaderBox input) {
  // The window (up to the limit below) in huge pages where the system gives
  // them: matches reach back into it at random, and with 4 KiB pages a large
  // window costs a page fault per page and an address-translation miss for
  // most matches; a 128 MiB window decodes about three times slower.
  static constexpr ZSTD_customMem kHugePageMemory{
      [](void*, std::size_t size) { return allocate_huge_page_block(size); },
      [](void*, void* block) { release_huge_page_block(block); }, nullptr};
  ZSTD_DStream* ds = ZSTD_createDStream_advanced(kHugePageMemory);
  if (!ds) return io::fail(io::ErrorKind::Other, "could not create the Zstandard decoder");
  // The window is the decoder's memory: the largest power of two within the
  // limit, and never below the library's own default.
  int window_log = kZstdDefaultWindowLog;
  const std::uint64_t limit = decoder_memory_limit();
  while (window_log < kZstdLargestWindowLog && (std::uint64_t{1} << (window_log + 1)) <= limit) ++window_log;
  ZSTD_DCtx_setParameter(ds, ZSTD_d_windowLogMax, window_log);
  return std::make_unique<ZstdDecoder>(std::move(input), ds);
}

}  // namespace pz::codec
