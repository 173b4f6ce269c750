#include "codec/ppmd_h.hpp"

#include <string>

#include "codec/ppmd_model.hpp"
#include "codec/ppmd_stream.hpp"

namespace pz::codec {

namespace {

using namespace ppmd;

constexpr unsigned kMinOrder = 2, kMaxOrder = 64;

}  // namespace

io::Result<PpmdHProps> ppmd_h_props(std::span<const std::uint8_t> props) {
  if (props.size() < 5) return io::fail(io::ErrorKind::InvalidData, "PPMd properties are too short");
  PpmdHProps p;
  p.order = props[0];
  p.memory = static_cast<std::uint32_t>(props[1]) | static_cast<std::uint32_t>(props[2]) << 8 |
             static_cast<std::uint32_t>(props[3]) << 16 | static_cast<std::uint32_t>(props[4]) << 24;
  if (p.order < kMinOrder || p.order > kMaxOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(p.order));
  return p;
}

io::Result<io::ReaderBox> ppmd_h_decoder(io::ReaderBox input, const PpmdHProps& props, std::uint64_t size) {
  if (props.order < kMinOrder || props.order > kMaxOrder)
    return io::fail(io::ErrorKind::Unsupported, "unsupported PPMd model order " + std::to_string(props.order));
  auto memory = ModelMemory::allocate(props.memory);
  if (!memory) return io::fail(memory.error());
  return std::make_unique<SymbolStream<Model<Variant::H>>>(std::move(input), size, true, std::move(*memory), props.order);
}

io::Status ppmd_h_decode(std::span<const std::uint8_t> packed, const PpmdHProps& props, std::span<std::uint8_t> out) {
  auto d = ppmd_h_decoder(std::make_unique<io::MemReader>(std::vector<std::uint8_t>(packed.begin(), packed.end())),
                          props, out.size());
  if (!d) return io::fail(d.error());
  return decode_all(**d, out);
}

}  // namespace pz::codec
