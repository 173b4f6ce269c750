// The pieces of the RAR block format that the engine reads itself, beside
// the UnRAR library: signatures, header fields and checksums of RAR 1.5-4
// and RAR 5 blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "io.hpp"

namespace pz::rar::raw {

constexpr std::array<std::uint8_t, 7> kSignature4 = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr std::array<std::uint8_t, 8> kSignature5 = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// RAR 5: a header's size takes at most 3 bytes and 2 MiB.
constexpr std::size_t kSizeBytes5 = 3;
constexpr std::uint64_t kHeaderMax5 = 2u << 20;
constexpr std::uint64_t kMainHead5 = 1, kFileHead5 = 2, kCryptHead5 = 4, kEndHead5 = 5;
constexpr std::uint64_t kHasExtra5 = 0x01, kHasData5 = 0x02, kSplitBefore5 = 0x08;

// RAR 1.5-4 blocks.
constexpr std::size_t kBlockHead = 7;   // CRC, type, flags, size
constexpr std::size_t kMainHead = 13;   // ... and two reserved fields
constexpr std::size_t kFileFields = 32; // ... up to the name
constexpr std::size_t kCommentHead = 13;
constexpr std::size_t kSubBlockHead = 14;  // ... data size, subtype, level
constexpr std::size_t kProtectHead = 26;   // ... data size, version, sectors, blocks, mark
constexpr std::uint8_t kTypeMain = 0x73, kTypeFile = 0x74, kTypeComment = 0x75, kTypeAv = 0x76, kTypeOldService = 0x77,
                       kTypeProtect = 0x78, kTypeSign = 0x79, kTypeService = 0x7A, kTypeEnd = 0x7B;
constexpr std::uint16_t kMainComment = 0x0002, kMainEncrypted = 0x0080;
constexpr std::uint16_t kFileSplitBefore = 0x0001, kFileComment = 0x0008, kFileLarge = 0x0100, kFileUnicode = 0x0200,
                        kFileSalt = 0x0400, kFileExtTime = 0x1000, kLongBlock = 0x8000;
constexpr std::size_t kFileNameSize = 26;  // where a file header holds its name's size
constexpr std::size_t kSalt = 8;

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// `n` bytes at `pos`, which the caller has checked to lie within the input.
io::Result<std::vector<std::uint8_t>> bytes_at(io::ReadSeek& input, std::uint64_t pos, std::size_t n);

// The checksum of a RAR 1.5-4 block: the low 16 bits of the CRC-32 of its
// bytes after the checksum field, up to `end`.
bool block_crc_matches(std::span<const std::uint8_t> block, std::size_t end);

// A RAR 5 variable-length number at `at` in `bytes` (at most 10 bytes);
// `at` moves past it. None when it runs past the end or holds more than 64
// bits.
std::optional<std::uint64_t> vint(std::span<const std::uint8_t> bytes, std::size_t& at);

}  // namespace pz::rar::raw
