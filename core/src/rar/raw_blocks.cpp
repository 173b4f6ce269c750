/*
 * Reads RAR block pieces beside the library: zlib's CRC-32, an exact byte range at an offset, the
 * 16-bit checksum of RAR 1.5-4 blocks, and RAR 5 variable-length numbers.
 */
#include "rar/raw_blocks.hpp"

#include <zlib.h>

namespace pz::rar::raw {

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

io::Result<std::vector<std::uint8_t>> bytes_at(io::ReadSeek& input, std::uint64_t pos, std::size_t n) {
  if (auto s = input.seek(io::SeekFrom::start(pos)); !s) return io::fail(s.error());
  std::vector<std::uint8_t> out(n);
  if (auto r = io::read_exact(input, out); !r) return io::fail(r.error());
  return out;
}

bool block_crc_matches(std::span<const std::uint8_t> block, std::size_t end) {
  // The stored checksum sits in bytes 0-1, so the CRC covers bytes 2 up to end; end must be at
  // least 2 and within the block.
  return (crc32_of(block.subspan(2, end - 2)) & 0xFFFF) == le16(block, 0);
}

std::optional<std::uint64_t> vint(std::span<const std::uint8_t> bytes, std::size_t& at) {
  constexpr int kMaxBytes = 10;
  std::uint64_t value = 0;
  for (int i = 0; i < kMaxBytes && at < bytes.size(); ++i) {
    const std::uint8_t b = bytes[at++];
    // The tenth byte supplies bits 63 and up: only its lowest bit fits, so any of 0x7E set
    // overflows. Example: 0x85 0x01 gives 5 | 1<<7 = 133, at moving by 2.
    if (i == kMaxBytes - 1 && (b & 0x7E)) return std::nullopt;  // beyond 64 bits
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;
}

}  // namespace pz::rar::raw
