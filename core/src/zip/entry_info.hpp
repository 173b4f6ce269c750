// What the ZIP reader knows of one entry, from the central directory or from
// a local header, and the rules that derive names and modes from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zip/signatures.hpp"

namespace pz::zip {

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::uint16_t kMethodAes = 99;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;

// The WinZip AES extra field (0x9901).
struct AesExtra {
  std::uint16_t vendor_version = 0;  // 1: AE-1 (CRC kept), 2: AE-2 (no CRC)
  std::uint8_t strength = 0;         // 1: 128, 2: 192, 3: 256 bits
  std::uint16_t method = 0;          // the real compression method
};

struct EntryInfo {
  std::string name;  // the stored name as UTF-8 when valid, else decoded as code page 437
  bool unsafe_name = false;  // the name holds a control character: never extracted
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t header_offset = 0;  // of the local header, as a position in the input
  std::uint32_t external_attrs = 0;
  std::optional<AesExtra> aes;

  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
  // A folder: the name ends in "/" or "\", or the entry was made on a
  // system with MS-DOS attributes (MS-DOS, OS/2 HPFS, Windows NTFS, VFAT)
  // whose folder attribute (0x10) is set and holds no data. An entry with
  // data stays a file whatever its attribute says, so that nothing is lost.
  bool is_dir() const;
  // The permission bits to give an extracted file, when the entry records any.
  std::optional<std::uint32_t> unix_mode() const;
};

// UTF-8 when the bytes are valid UTF-8, otherwise code page 437.
std::string decode_name(std::span<const std::uint8_t> bytes);
// Sets `name` and `unsafe_name` from the stored name's bytes, or from the
// first Info-ZIP Unicode Path field (0x7075) among the header's extra fields
// that was written for these bytes (its CRC-32 is theirs) and holds a
// non-empty UTF-8 name without NUL. Fields whose CRC-32 is another name's (a
// tool renamed the entry without knowing the field) or that are malformed
// are passed over; when none is left, the stored name stands.
void decode_entry_name(EntryInfo& info, std::span<const std::uint8_t> name_bytes,
                       std::span<const std::uint8_t> extra = {});

// Applies the extra fields the reader uses: ZIP64 sizes and offset (only for
// fields that hold 0xFFFFFFFF) and the AES field. Malformed fields are ignored.
void apply_extra_fields(std::span<const std::uint8_t> extra, EntryInfo& info, bool local_header);

}  // namespace pz::zip
