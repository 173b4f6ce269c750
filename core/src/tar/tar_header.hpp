// Reading the fields of a 512-byte tar header block (v7, ustar, GNU). Shared
// by anything that parses headers; the writer lays out the same offsets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pz::tar {

inline constexpr std::size_t kHeaderBlock = 512;
using HeaderBlock = std::array<std::uint8_t, kHeaderBlock>;

// Field offsets and lengths of the header block.
namespace field {
inline constexpr std::size_t kName = 0, kNameLen = 100;
inline constexpr std::size_t kMode = 100, kModeLen = 8;
inline constexpr std::size_t kSize = 124, kSizeLen = 12;
inline constexpr std::size_t kMtime = 136, kMtimeLen = 12;
inline constexpr std::size_t kChecksum = 148, kChecksumLen = 8;
inline constexpr std::size_t kType = 156;
inline constexpr std::size_t kLinkName = 157, kLinkNameLen = 100;
inline constexpr std::size_t kMagic = 257;  // "ustar\0" + "00", or GNU "ustar " + " \0"
inline constexpr std::size_t kPrefix = 345, kPrefixLen = 155;  // ustar only
// GNU only.
inline constexpr std::size_t kGnuSparse = 386;  // 4 entries of (offset, length), 12 bytes each
inline constexpr std::size_t kGnuIsExtended = 482;
inline constexpr std::size_t kGnuRealSize = 483, kGnuRealSizeLen = 12;
// A GNU sparse extension block: 21 entries, then the continuation flag.
inline constexpr std::size_t kExtSparseEntries = 21, kExtIsExtended = 504;
}  // namespace field

// A numeric field: octal digits after padding (one NUL, then spaces), ended
// by a NUL, a space or the end of the field; what follows the end is not
// read. No digits read as 0. GNU base-256 when the top bit of the first byte
// is set. None for a field that holds neither, or a negative base-256 value.
std::optional<std::uint64_t> parse_numeric_field(std::span<const std::uint8_t> field);

// Bytes of a text field up to its first NUL.
std::string_view text_field(std::span<const std::uint8_t> field);

bool is_zero_block(const HeaderBlock& block);
// The stored checksum against the sum of the block's bytes with the checksum
// field taken as spaces (unsigned sum, or the signed sum of old writers).
bool header_checksum_matches(const HeaderBlock& block);

bool is_gnu_header(const HeaderBlock& block);    // "ustar  \0" at offset 257
bool is_ustar_header(const HeaderBlock& block);  // "ustar\0" at offset 257

}  // namespace pz::tar
