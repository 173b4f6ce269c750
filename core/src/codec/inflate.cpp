#include "codec/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/input_buffer.hpp"

namespace pz::codec {

namespace {

constexpr std::size_t kInputBuffer = 65536;

class RawInflater final : public io::Reader {
 public:
  explicit RawInflater(io::ReaderBox input) : in_(std::move(input), kInputBuffer) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~RawInflater() override {
    if (ok_) inflateEnd(&z_);
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return io::fail(io::ErrorKind::Other, "could not start the deflate decoder");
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
      in_.consume(in_.available() - z_.avail_in);
      const std::size_t produced = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (rc == Z_MEM_ERROR) return io::fail(io::ErrorKind::Other, "out of memory");
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        std::string detail = z_.msg ? z_.msg : "invalid data";
        return io::fail(io::Error(io::ErrorKind::InvalidData, "corrupt deflate stream: " + detail));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  InputBuffer in_;
  z_stream z_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace

io::ReaderBox raw_inflate_decoder(io::ReaderBox input) { return std::make_unique<RawInflater>(std::move(input)); }

}  // namespace pz::codec
