#include "codec/ppmd_i.hpp"

#include <optional>
#include <string>

#include "codec/ppmd_model.hpp"
#include "codec/ppmd_stream.hpp"

namespace pz::codec {

namespace {

using namespace ppmd;

constexpr unsigned kMinOrder = 2, kMaxOrder = 16;
// Cutting a full model back goes on until a quarter of its memory is free,
// and can go no further than the order-0 context with its 256 symbols (about
// 1.5 KiB): in a smaller model it would never end. ZIP's parameter word never
// says less than 1 MiB.
constexpr std::uint32_t kMinCutOffMemory = 1 << 12;

// Reads the parameter word on the first read, then hands over to the model.
class ZipDecoder final : public io::Reader {
 public:
  ZipDecoder(io::ReaderBox stored, std::uint64_t size) : stored_(std::move(stored)), size_(size) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!inner_) {
      if (size_ == 0 || out.empty()) return 0;
      if (error_) return io::fail(*error_);
      std::uint8_t word[2];
      if (auto ok = io::read_exact(*stored_, word); !ok) {
        error_ = ok.error().kind == io::ErrorKind::UnexpectedEof
                     ? io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of PPMd data")
                     : ok.error();
        return io::fail(*error_);
      }
      auto props = ppmd_i_zip_props(static_cast<std::uint16_t>(word[0] | word[1] << 8));
      if (!props) return io::fail(*(error_ = props.error()));
      auto inner = ppmd_i_decoder(std::move(stored_), *props, size_);
      if (!inner) return io::fail(*(error_ = inner.error()));
      inner_ = std::move(*inner);
    }
    return inner_->read(out);
  }

 private:
  io::ReaderBox stored_;
  std::uint64_t size_;
  io::ReaderBox inner_;
  std::optional<io::Error> error_;
};

}  // namespace

io::Result<PpmdIProps> ppmd_i_zip_props(std::uint16_t word) {
  PpmdIProps p;
  p.order = (word & 0x0F) + 1u;
  p.memory = (((word >> 4) & 0xFFu) + 1u) << 20;
  const unsigned restore = word >> 12;
  if (p.order < kMinOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(p.order));
  if (restore > 1)
    return io::fail(io::ErrorKind::Unsupported,
                    "unsupported PPMd model restoration method " + std::to_string(restore));
  p.restore = static_cast<PpmdRestore>(restore);
  return p;
}

io::Result<io::ReaderBox> ppmd_i_decoder(io::ReaderBox input, const PpmdIProps& props, std::uint64_t size) {
  if (props.order < kMinOrder || props.order > kMaxOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(props.order));
  if (props.restore == PpmdRestore::CutOff && props.memory < kMinCutOffMemory)
    return io::fail(io::ErrorKind::Unsupported,
                    "PPMd model memory of " + std::to_string(props.memory) + " bytes is too small to be cut back");
  auto memory = ModelMemory::allocate(props.memory);
  if (!memory) return io::fail(memory.error());
  return std::make_unique<SymbolStream<Model<Variant::I>>>(std::move(input), size, false, std::move(*memory), props.order,
                                                          static_cast<Restore>(props.restore));
}

io::ReaderBox ppmd_zip_decoder(io::ReaderBox stored, std::uint64_t size) {
  return std::make_unique<ZipDecoder>(std::move(stored), size);
}

io::Status ppmd_zip_decode(std::span<const std::uint8_t> stored, std::span<std::uint8_t> out) {
  ZipDecoder d(std::make_unique<io::MemReader>(std::vector<std::uint8_t>(stored.begin(), stored.end())), out.size());
  return decode_all(d, out);
}

}  // namespace pz::codec
