#include "rar/header_checks.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rar/raw_blocks.hpp"

namespace pz::rar {

namespace {

using namespace raw;

io::Result<bool> rar5_first_header_sound(io::ReadSeek& input, std::uint64_t len) {
  const std::uint64_t at = kSignature5.size();
  if (len - at < 4 + 1) return false;
  auto head = bytes_at(input, at, static_cast<std::size_t>(std::min<std::uint64_t>(len - at, 4 + kSizeBytes5)));
  if (!head) return io::fail(head.error());
  std::uint64_t size = 0;
  std::size_t size_bytes = 0;
  for (bool more = true; more; ++size_bytes) {
    if (size_bytes == kSizeBytes5 || 4 + size_bytes >= head->size()) return false;
    const std::uint8_t b = (*head)[4 + size_bytes];
    size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * size_bytes);
    more = (b & 0x80) != 0;
  }
  if (size == 0 || size > kHeaderMax5 || size > len - at - 4 - size_bytes) return false;
  auto whole = bytes_at(input, at, static_cast<std::size_t>(4 + size_bytes + size));
  if (!whole) return io::fail(whole.error());
  const std::span<const std::uint8_t> header(*whole);
  if (crc32_of(header.subspan(4)) != le32(header, 0)) return false;
  const std::uint8_t type = header[4 + size_bytes];  // a one-byte number for every known type
  return type == kMainHead5 || type == kCryptHead5;
}

io::Result<bool> rar4_main_header_sound(io::ReadSeek& input, std::uint64_t len) {
  const std::uint64_t at = kSignature4.size();
  if (len - at < kMainHead) return false;
  auto head = bytes_at(input, at, kBlockHead);
  if (!head) return io::fail(head.error());
  const std::uint16_t flags = le16(*head, 3), size = le16(*head, 5);
  if ((*head)[2] != kTypeMain || size < kMainHead || size > len - at) return false;
  auto block = bytes_at(input, at, size);
  if (!block) return io::fail(block.error());
  // An old-style archive comment inside the main header is not covered.
  return block_crc_matches(*block, (flags & kMainComment) ? kMainHead : size);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

io::Result<std::vector<std::uint8_t>> start_of(io::ReadSeek& input, std::uint64_t len) {
  return bytes_at(input, 0, static_cast<std::size_t>(std::min<std::uint64_t>(len, kSignature5.size())));
}

// How one RAR 1.5-4 block header (whole in `block`) fares: sound or not, and
// the size of the data that follows it.
struct Block {
  bool sound = false;
  std::uint64_t data = 0;
};

Block old_block(std::span<const std::uint8_t> block) {
  const std::uint8_t type = block[2];
  const std::uint16_t flags = le16(block, 3);
  const std::size_t size = block.size();
  Block out;
  if (type == kTypeFile || type == kTypeService) {
    const std::size_t fields = kFileFields + ((flags & kFileLarge) ? 8 : 0);
    if (size < fields) return out;
    out.data = le32(block, 7);
    if (flags & kFileLarge) out.data |= static_cast<std::uint64_t>(le32(block, kFileFields)) << 32;
    out.sound = block_crc_matches(block, size);
    if (!out.sound && type == kTypeFile && (flags & kFileComment) && !(flags & kFileExtTime)) {
      const std::size_t end = fields + le16(block, 26) + ((flags & kFileSalt) ? kSalt : 0);
      out.sound = end <= size && block_crc_matches(block, end);
    }
    return out;
  }
  // The checksum of a main header with a comment inside it, and of a comment
  // block, covers their fixed fields only.
  if (type == kTypeMain) {
    out.sound = size >= kMainHead && block_crc_matches(block, (flags & kMainComment) ? kMainHead : size);
    return out;
  }
  if (type == kTypeComment) {
    out.sound = size >= kCommentHead && block_crc_matches(block, kCommentHead);
    return out;
  }
  // RAR 2.0's owner subblocks and recovery records hold nothing that an
  // entry needs, and their checksums are not always what the library
  // expects: they are passed by their sizes, as unrar passes them.
  if (type == kTypeOldService || type == kTypeProtect) {
    if (size < (type == kTypeOldService ? kSubBlockHead : kProtectHead)) return out;
    out.data = le32(block, kBlockHead);
    out.sound = true;
    return out;
  }
  if (flags & kLongBlock) {
    if (size < kBlockHead + 4) return out;
    out.data = le32(block, kBlockHead);
  }
  // The library checks no checksum of these two.
  out.sound = type == kTypeAv || type == kTypeSign || block_crc_matches(block, size);
  return out;
}

constexpr std::uint64_t kArchiveVolume5 = 0x0001, kArchiveNumbered5 = 0x0002;
constexpr std::uint16_t kMainVolume = 0x0001, kMainFirstVolume = 0x0100;

// What the sound first header of a RAR 5 archive says of its volume:
// whether it is a later volume; none for the header-encryption header.
// False for a damaged header.
io::Result<std::optional<bool>> rar5_later_volume(io::ReadSeek& input, std::uint64_t len) {
  auto sound = rar5_first_header_sound(input, len);
  if (!sound) return io::fail(sound.error());
  if (!*sound) return false;
  const std::uint64_t at = kSignature5.size() + 4;
  auto head = bytes_at(input, at, static_cast<std::size_t>(std::min<std::uint64_t>(len - at, kSizeBytes5 + 32)));
  if (!head) return io::fail(head.error());
  std::size_t pos = 0;
  const auto size = vint(*head, pos);
  const std::size_t fields = pos;
  const auto type = vint(*head, pos);
  if (type == kCryptHead5) return std::nullopt;
  const auto flags = vint(*head, pos);
  if (!size || !type || !flags || *type != kMainHead5) return false;
  if ((*flags & kHasExtra5) && !vint(*head, pos)) return false;
  const auto archive_flags = vint(*head, pos);
  if (!archive_flags || pos > fields + *size) return false;
  return (*archive_flags & kArchiveVolume5) && (*archive_flags & kArchiveNumbered5);
}

}  // namespace

io::Result<std::optional<bool>> later_volume(io::ReadSeek& input, std::uint64_t len) {
  auto start = start_of(input, len);
  if (!start) return io::fail(start.error());
  if (starts_with(*start, kSignature5)) return rar5_later_volume(input, len);
  if (!starts_with(*start, kSignature4)) return false;
  auto sound = rar4_main_header_sound(input, len);
  if (!sound) return io::fail(sound.error());
  if (!*sound) return false;
  auto head = bytes_at(input, kSignature4.size(), kBlockHead);
  if (!head) return io::fail(head.error());
  const std::uint16_t flags = le16(*head, 3);
  return (flags & kMainVolume) && !(flags & kMainFirstVolume);
}

io::Result<bool> main_header_sound(io::ReadSeek& input, std::uint64_t len) {
  auto start = start_of(input, len);
  if (!start) return io::fail(start.error());
  if (starts_with(*start, kSignature5)) return rar5_first_header_sound(input, len);
  if (starts_with(*start, kSignature4)) return rar4_main_header_sound(input, len);
  return true;
}

io::Result<bool> old_headers_sound(io::ReadSeek& input, std::uint64_t len) {
  auto start = start_of(input, len);
  if (!start) return io::fail(start.error());
  if (!starts_with(*start, kSignature4) || starts_with(*start, kSignature5)) return false;
  std::uint64_t pos = kSignature4.size();
  while (pos < len) {
    if (len - pos < kBlockHead) return false;
    auto head = bytes_at(input, pos, kBlockHead);
    if (!head) return io::fail(head.error());
    const std::uint8_t type = (*head)[2];
    const std::uint16_t flags = le16(*head, 3), size = le16(*head, 5);
    if (size < kBlockHead || size > len - pos) return false;
    auto bytes = bytes_at(input, pos, size);
    if (!bytes) return io::fail(bytes.error());
    const Block block = old_block(*bytes);
    if (!block.sound) return false;
    if (type == kTypeEnd) return true;
    if (type == kTypeMain && (flags & kMainEncrypted)) return false;
    // A file's data that runs past the end is the library's to report, as
    // damaged data; it reports nothing of a block that it passes over.
    if (block.data > len - pos - size) return type != kTypeOldService && type != kTypeProtect;
    pos += size + block.data;
  }
  return true;
}

}  // namespace pz::rar
