// Crafting 7z archives byte by byte for the reader's tests: the format's
// numbers, and a whole archive around a packed part and a header.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace pz::test::sevenz_craft {

using Bytes = std::vector<std::uint8_t>;

// The format's variable-length number.
inline Bytes num(std::uint64_t v) {
  for (int extra = 0; extra < 8; ++extra) {
    // `extra` bytes follow; the first byte keeps 7 - extra bits of the value.
    if (v < (std::uint64_t{1} << (8 * extra + 7 - extra))) {
      Bytes out;
      const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> extra);
      out.push_back(static_cast<std::uint8_t>(mask | (v >> (8 * extra))));
      for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      return out;
    }
  }
  Bytes out{0xFF};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline Bytes le32(std::uint32_t v) {
  Bytes b(4);
  put_le(b, 0, v, 4);
  return b;
}

inline std::uint32_t crc32(const Bytes& b) { return static_cast<std::uint32_t>(libdeflate_crc32(0, b.data(), b.size())); }

// A whole archive: signature header, `packed` data, then `header`; the
// header's offset and size can be overridden to lie.
inline Bytes archive(const Bytes& packed, const Bytes& header, std::optional<std::uint64_t> offset = {},
                     std::optional<std::uint64_t> size = {}) {
  Bytes out{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  out.resize(32, 0);
  put_le(out, 12, offset.value_or(packed.size()), 8);
  put_le(out, 20, size.value_or(header.size()), 8);
  put_le(out, 28, crc32(header), 4);
  put_le(out, 8, libdeflate_crc32(0, out.data() + 12, 20), 4);
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

}  // namespace pz::test::sevenz_craft
