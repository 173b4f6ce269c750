#include "zip/lzma_method.hpp"

#include <array>

#include "codec/lzma_raw.hpp"
#include "codec/memory_limit.hpp"
#include "zip/locate.hpp"

namespace pz::zip {

namespace {

constexpr std::size_t kPropsSize = 5;

io::Error damaged(std::string what) { return io::Error(io::ErrorKind::InvalidData, "corrupt LZMA stream: " + what); }

// Reads the small header on the first read, then decodes the raw stream.
class LzmaMethodDecoder final : public io::Reader {
 public:
  LzmaMethodDecoder(io::ReaderBox stored, std::uint64_t size) : stored_(std::move(stored)), size_(size) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    if (!decoder_)
      if (auto ok = start(); !ok) return io::fail(ok.error());
    return decoder_->read(out);
  }

 private:
  io::Status start() {
    std::array<std::uint8_t, 4> head{};
    if (auto ok = io::read_exact(*stored_, head); !ok) return ok;
    if (le16(head.data() + 2) != kPropsSize) return io::fail(damaged("unexpected properties size"));
    std::array<std::uint8_t, kPropsSize> props{};
    if (auto ok = io::read_exact(*stored_, props); !ok) return ok;
    auto d = codec::lzma_decoder(std::move(stored_), props, size_, codec::decoder_memory_limit());
    if (!d) return io::fail(d.error());
    decoder_ = std::move(*d);
    return {};
  }

  io::ReaderBox stored_;
  std::uint64_t size_;
  io::ReaderBox decoder_;
};

}  // namespace

io::ReaderBox lzma_method_decoder(io::ReaderBox stored, std::uint64_t uncompressed_size) {
  return std::make_unique<LzmaMethodDecoder>(std::move(stored), uncompressed_size);
}

}  // namespace pz::zip
