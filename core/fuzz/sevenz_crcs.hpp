// The two CRC-32s of a 7z signature header, set right before an archive is
// read, so that changed headers get past them to the parser.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <vector>

#include "sevenz/ids.hpp"

namespace pz::fuzz {

inline std::uint64_t sevenz_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void sevenz_put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void set_sevenz_crcs(std::vector<std::uint8_t>& a) {
  using pz::sevenz::kSignatureHeaderSize;
  if (a.size() < kSignatureHeaderSize) return;
  auto crc32 = [](const std::uint8_t* p, std::size_t n) { return static_cast<std::uint32_t>(libdeflate_crc32(0, p, n)); };
  const std::uint64_t offset = sevenz_le64(&a[12]), size = sevenz_le64(&a[20]);
  const std::uint64_t room = a.size() - kSignatureHeaderSize;
  if (offset <= room && size <= room - offset)
    sevenz_put_le32(&a[28], crc32(&a[kSignatureHeaderSize + offset], static_cast<std::size_t>(size)));
  sevenz_put_le32(&a[8], crc32(&a[12], 20));
}

}  // namespace pz::fuzz
