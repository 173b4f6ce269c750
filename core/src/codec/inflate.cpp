/*
 * Raw Deflate decoding behind io::Reader, in two forms. RawInflater streams: each read refills a
 * 64 KiB InputBuffer, runs zlib's inflate straight into the caller's span, and returns once any
 * bytes come out, until the final block ends. WholeBufferInflater instead reads all its input on
 * the first read, decodes it at once with libdeflate into a vector sized to the expected length,
 * and then copies from that vector on each read. The two factory functions at the end hand out
 * these classes as ReaderBox.
 */
#include "codec/inflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/input_buffer.hpp"

namespace pz::codec {

namespace {

constexpr std::size_t kInputBuffer = 65536;

class RawInflater final : public io::Reader {
 public:
  explicit RawInflater(io::ReaderBox input) : in_(std::move(input), kInputBuffer) {
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits select raw Deflate with a 32 KiB window and no header. A failed init is
    // only recorded, so the first read reports it and the destructor skips inflateEnd.
    ok_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~RawInflater() override {
    if (ok_) inflateEnd(&z_);
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return io::fail(io::ErrorKind::Other, "could not start the deflate decoder");
    // Once set, the same error is returned on every later read.
    if (pending_) return io::fail(*pending_);
    // After the final block every read returns 0; any bytes after it stay in the input buffer,
    // unread.
    if (out.empty() || done_) return 0;
    for (;;) {
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      if (!*more)
        return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of deflate stream"));
      z_.next_in = const_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(in_.available());
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Input taken is what was available before inflate minus what is left.
      in_.consume(in_.available() - z_.avail_in);
      const std::size_t produced = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        done_ = true;
        return produced;
      }
      // Z_BUF_ERROR only means no progress with this input, so the loop refills and tries again.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // What was decoded before the damage is handed out first, so that
        // the error comes at the same place whatever the size of the reads.
        const std::string detail = z_.msg ? z_.msg : "invalid data";
        pending_ = rc == Z_MEM_ERROR ? io::Error(io::ErrorKind::Other, "out of memory")
                                     : io::Error(io::ErrorKind::InvalidData, "corrupt deflate stream: " + detail);
        if (produced == 0) return io::fail(*pending_);
        return produced;
      }
      // Input that yielded no output, such as a block header alone, loops to fetch more rather
      // than returning 0, which would read as the end.
      if (produced > 0) return produced;
    }
  }

 private:
  InputBuffer in_;
  z_stream z_;
  bool ok_ = false;
  bool done_ = false;
  std::optional<io::Error> pending_;  // the error that ends the output
};

class WholeBufferInflater final : public io::Reader {
 public:
  WholeBufferInflater(io::ReaderBox input, std::size_t expected, const char* too_long)
      : input_(std::move(input)), expected_(expected), too_long_(too_long) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!decoded_)
      if (auto ok = decode(); !ok) return io::fail(ok.error());
    // Copies from pos_ onward; 0 once all decoded bytes are handed out.
    const std::size_t n = std::min(out.size(), output_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), output_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  io::Status decode() {
    std::vector<std::uint8_t> packed;
    // The input stays open: the caller may still read its rest.
    if (auto ok = io::read_to_end(*input_, packed); !ok) return io::fail(ok.error());
    struct Free {
      void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    if (!d) return io::fail(io::ErrorKind::Other, "out of memory");
    // Output longer than expected fails as too long; shorter output is trimmed, so expected 100
    // and 60 decoded gives reads of 60 bytes, then 0.
    output_.resize(expected_);
    std::size_t used = 0, produced = 0;
    const auto rc = libdeflate_deflate_decompress_ex(d.get(), packed.data(), packed.size(), output_.data(),
                                                     output_.size(), &used, &produced);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return io::fail(io::Error(io::ErrorKind::InvalidData, too_long_));
    if (rc != LIBDEFLATE_SUCCESS)
      return io::fail(io::Error(io::ErrorKind::InvalidData, "corrupt deflate stream: invalid data"));
    output_.resize(produced);
    decoded_ = true;
    return {};
  }

  io::ReaderBox input_;
  std::size_t expected_;
  // Only the pointer is kept: the text must outlive the decoder.
  const char* too_long_;
  std::vector<std::uint8_t> output_;
  std::size_t pos_ = 0;
  bool decoded_ = false;
};

}  // namespace

io::ReaderBox whole_buffer_inflate_decoder(io::ReaderBox input, std::size_t expected_size,
                                           const char* too_long_text) {
  return std::make_unique<WholeBufferInflater>(std::move(input), expected_size, too_long_text);
}

io::ReaderBox raw_inflate_decoder(io::ReaderBox input) { return std::make_unique<RawInflater>(std::move(input)); }

}  // namespace pz::codec
