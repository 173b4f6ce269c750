// The PPMd decoders, variants H (7z) and I revision 1 (ZIP). The first byte
// picks the variant and the order, the next ones the model memory (kept
// small, so that running out of it and restarting is reached often) and the
// decoded size; the rest is the range-coded data.
#include <array>
#include <cstdint>
#include <vector>

#include "codec/ppmd_h.hpp"
#include "codec/ppmd_i.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::size_t kPrefix = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPrefix) return 0;
  const bool variant_h = (data[0] & 0x80) != 0;
  const unsigned order = data[0] & 0x7F;
  // 2 KiB to 16 MiB, in steps of a power of two and a half.
  const unsigned mem_step = data[1] % 26;
  const std::uint32_t memory = (std::uint32_t{1} << (11 + mem_step / 2)) * (mem_step % 2 ? 3 : 2) / 2;
  const std::uint64_t out_size = (data[2] | data[3] << 8 | (data[4] & 0x0F) << 16);
  auto packed = pz::fuzz::memory_input(data + kPrefix, size - kPrefix);

  pz::io::Result<pz::io::ReaderBox> decoder;
  if (variant_h) {
    const std::array<std::uint8_t, 5> props = {static_cast<std::uint8_t>(order),
                                               static_cast<std::uint8_t>(memory), static_cast<std::uint8_t>(memory >> 8),
                                               static_cast<std::uint8_t>(memory >> 16),
                                               static_cast<std::uint8_t>(memory >> 24)};
    auto p = pz::codec::ppmd_h_props(props);
    if (!p) return 0;
    decoder = pz::codec::ppmd_h_decoder(std::move(packed), *p, out_size);
  } else {
    pz::codec::PpmdIProps p;
    p.order = order;
    p.memory = memory;
    p.restore = (data[4] & 0x10) ? pz::codec::PpmdRestore::CutOff : pz::codec::PpmdRestore::Restart;
    decoder = pz::codec::ppmd_i_decoder(std::move(packed), p, out_size);
  }
  if (!decoder) return 0;
  pz::fuzz::drain(**decoder);
  return 0;
}
