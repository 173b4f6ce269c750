#include "zip/lzma_method.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/input_buffer.hpp"
#include "zip/locate.hpp"

namespace pz::zip {

namespace {

constexpr std::size_t kInputBuffer = 65536;

io::Error damaged(std::string what) { return io::Error(io::ErrorKind::InvalidData, "corrupt LZMA stream: " + what); }

class LzmaMethodDecoder final : public io::Reader {
 public:
  LzmaMethodDecoder(io::ReaderBox stored, std::uint64_t size) : in_(std::move(stored), kInputBuffer), size_(size) {}
  ~LzmaMethodDecoder() override {
    if (started_) lzma_end(&strm_);
    std::free(options_);
  }

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty() || done_) return 0;
    if (!started_)
      if (auto ok = start(); !ok) return io::fail(ok.error());
    for (;;) {
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      strm_.next_in = in_.data();
      strm_.avail_in = in_.available();
      strm_.next_out = out.data();
      strm_.avail_out = out.size();
      const lzma_ret rc = lzma_code(&strm_, *more ? LZMA_RUN : LZMA_FINISH);
      in_.consume(in_.available() - strm_.avail_in);
      const std::size_t produced = out.size() - strm_.avail_out;
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (rc == LZMA_MEM_ERROR) return io::fail(io::ErrorKind::Other, "out of memory");
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return io::fail(damaged("invalid data"));
      if (produced > 0) return produced;
      if (!*more) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of LZMA stream"));
    }
  }

 private:
  io::Status read_bytes(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      auto more = in_.fill();
      if (!more) return io::fail(more.error());
      if (!*more) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of LZMA stream"));
      const std::size_t k = std::min(n, in_.available());
      std::copy_n(in_.data(), k, dst);
      in_.consume(k);
      dst += k;
      n -= k;
    }
    return {};
  }

  io::Status start() {
    std::uint8_t head[4];
    if (auto ok = read_bytes(head, 4); !ok) return ok;
    const std::size_t props_size = le16(head + 2);
    if (props_size != 5) return io::fail(damaged("unexpected properties size"));
    std::vector<std::uint8_t> props(props_size);
    if (auto ok = read_bytes(props.data(), props.size()); !ok) return ok;

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props.data(), props.size()) != LZMA_OK)
      return io::fail(damaged("invalid properties"));
    options_ = filters[0].options;
    auto* opt = static_cast<lzma_options_lzma*>(options_);
    // Output never reaches back further than its own length.
    opt->dict_size = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(size_, LZMA_DICT_SIZE_MIN, std::max<std::uint64_t>(opt->dict_size, LZMA_DICT_SIZE_MIN)));
    // Stop at the known size, but accept an end marker as well.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt->ext_size_low = static_cast<std::uint32_t>(size_);
    opt->ext_size_high = static_cast<std::uint32_t>(size_ >> 32);
    strm_ = LZMA_STREAM_INIT;
    const lzma_ret rc = lzma_raw_decoder(&strm_, filters);
    if (rc == LZMA_MEM_ERROR) return io::fail(io::ErrorKind::Other, "out of memory");
    if (rc != LZMA_OK) return io::fail(damaged("invalid properties"));
    started_ = true;
    return {};
  }

  codec::InputBuffer in_;
  std::uint64_t size_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  void* options_ = nullptr;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

io::ReaderBox lzma_method_decoder(io::ReaderBox stored, std::uint64_t uncompressed_size) {
  return std::make_unique<LzmaMethodDecoder>(std::move(stored), uncompressed_size);
}

}  // namespace pz::zip
