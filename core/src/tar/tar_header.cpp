#include "tar/tar_header.hpp"

#include <algorithm>
#include <cstring>

namespace pz::tar {

namespace {
bool is_blank(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::optional<std::uint64_t> parse_numeric_field(std::span<const std::uint8_t> f) {
  if (f.empty()) return std::nullopt;
  if (f[0] & 0x80) {
    if (f[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t v = f[0] & 0x3F;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  // Padding, as GNU tar reads it: one NUL (left by writers whose previous
  // field ran over), then spaces. A NUL after the padding ends an empty
  // number, whatever follows it.
  std::size_t i = f[0] == 0 ? 1 : 0;
  while (i < f.size() && is_blank(f[i])) ++i;
  std::uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = v * 8 + (f[i] - '0');
  }
  // The number ends at a NUL, a space or the end of the field.
  if (i < f.size() && f[i] != 0 && !is_blank(f[i])) return std::nullopt;
  return v;
}

std::string_view text_field(std::span<const std::uint8_t> f) {
  const auto end = std::find(f.begin(), f.end(), std::uint8_t{0});
  return {reinterpret_cast<const char*>(f.data()), static_cast<std::size_t>(end - f.begin())};
}

bool is_zero_block(const HeaderBlock& block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

bool header_checksum_matches(const HeaderBlock& block) {
  const auto stored =
      parse_numeric_field(std::span(block).subspan(field::kChecksum, field::kChecksumLen));
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const bool in_field = i >= field::kChecksum && i < field::kChecksum + field::kChecksumLen;
    const std::uint8_t b = in_field ? ' ' : block[i];
    unsigned_sum += b;
    signed_sum += static_cast<std::int8_t>(b);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool is_gnu_header(const HeaderBlock& block) {
  return std::memcmp(block.data() + field::kMagic, "ustar  \0", 8) == 0;
}

bool is_ustar_header(const HeaderBlock& block) {
  return std::memcmp(block.data() + field::kMagic, "ustar\0", 6) == 0;
}

}  // namespace pz::tar
