#include "zip/entry_info.hpp"

#include <libdeflate.h>

#include <array>
#include <optional>
#include <string_view>

#include "name_chars.hpp"
#include "utf8.hpp"
#include "zip/locate.hpp"

namespace pz::zip {

namespace {

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kAesExtraId = 0x9901;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Calls visit(id, data) for each whole extra field; stops at the first that
// runs past the end.
template <typename Visit>
void for_each_extra_field(std::span<const std::uint8_t> extra, Visit visit) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = le16(&extra[pos]);
    const std::size_t size = le16(&extra[pos + 2]);
    pos += 4;
    if (pos + size > extra.size()) return;
    visit(id, extra.subspan(pos, size));
    pos += size;
  }
}

// The name of the first well-formed Unicode Path field written for
// `stored`: version 1 (7-Zip also takes 0, the same layout), the CRC-32 of
// the stored name bytes, then a non-empty name in UTF-8 without NUL. Fields
// that are cut short, of another version, written for another name (a tool
// renamed the entry without knowing the field) or of no usable name are
// passed over.
std::optional<std::string_view> unicode_path(std::span<const std::uint8_t> extra,
                                             std::span<const std::uint8_t> stored) {
  std::optional<std::string_view> found;
  std::optional<std::uint32_t> stored_crc;
  for_each_extra_field(extra, [&](std::uint16_t id, std::span<const std::uint8_t> field) {
    if (found || id != kUnicodePathExtraId || field.size() < 5 || field[0] > 1) return;
    if (!stored_crc) stored_crc = libdeflate_crc32(0, stored.data(), stored.size());
    if (le32(field.data() + 1) != *stored_crc) return;
    const std::string_view name(reinterpret_cast<const char*>(field.data() + 5), field.size() - 5);
    if (name.empty() || name.find('\0') != std::string_view::npos || !is_valid_utf8(name)) return;
    found = name;
  });
  return found;
}

bool has_dos_attributes(unsigned host) { return host == 0 || host == 6 || host == 10 || host == 14; }

}  // namespace

// The stored name's two decodings keep ASCII bytes as they are and end every
// other character in a byte above 0x7F, so the name ends as its bytes do.
bool EntryInfo::is_dir() const {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
  return has_dos_attributes(version_made_by >> 8) && (external_attrs & 0x10) != 0 && uncompressed_size == 0;
}

std::optional<std::uint32_t> EntryInfo::unix_mode() const {
  if (external_attrs == 0) return std::nullopt;
  const unsigned host = version_made_by >> 8;
  if (host == 0) {
    std::uint32_t mode = (external_attrs & 0x10) ? 0775 : 0664;
    if (external_attrs & 0x01) mode &= ~std::uint32_t{0222};
    return mode;
  }
  if (host == 3 || external_attrs > 0xFFFF) {
    const std::uint32_t mode = external_attrs >> 16;
    // Writers that mark an entry as Unix but keep only MS-DOS bits leave
    // the upper half empty; a mode of 0 would lock the owner out of the file.
    if ((mode & 0777) == 0) return std::nullopt;
    return mode;
  }
  return std::nullopt;
}

std::string decode_name(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) append_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
  return out;
}

void decode_entry_name(EntryInfo& info, std::span<const std::uint8_t> name_bytes,
                       std::span<const std::uint8_t> extra) {
  if (auto unicode = unicode_path(extra, name_bytes)) {
    info.name = std::string(*unicode);
  } else {
    info.name = decode_name(name_bytes);
  }
  info.unsafe_name = has_control_char(info.name);
}

void apply_extra_fields(std::span<const std::uint8_t> extra, EntryInfo& info, bool local_header) {
  for_each_extra_field(extra, [&](std::uint16_t id, std::span<const std::uint8_t> field) {
    const std::uint8_t* d = field.data();
    const std::size_t size = field.size();
    if (id == kZip64ExtraId) {
      if (local_header && size >= 16) {
        // A local header's ZIP64 field holds both sizes.
        if (info.uncompressed_size == kMax32) info.uncompressed_size = le64(d);
        if (info.compressed_size == kMax32) info.compressed_size = le64(d + 8);
      } else {
        std::size_t at = 0;
        auto take = [&](std::uint64_t& field) {
          if (field != kMax32 || at + 8 > size) return;
          field = le64(d + at);
          at += 8;
        };
        take(info.uncompressed_size);
        take(info.compressed_size);
        if (!local_header) take(info.header_offset);
      }
    } else if (id == kAesExtraId && size >= 7) {
      info.aes = AesExtra{le16(d), d[4], le16(d + 5)};
    }
  });
}

}  // namespace pz::zip
