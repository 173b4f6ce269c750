/*
 * UTF-8 bytes are checked, repaired and converted to code points and UTF-16 here. valid_sequence
 * judges one position at a time, giving either the length of a valid sequence or the length of the
 * invalid prefix to drop. lossy_utf8 puts U+FFFD in place of each such prefix and is_valid_utf8
 * rejects at the first one. code_points and utf8_to_utf16le decode only lossy_utf8's output, so
 * they can trust every lead byte.
 */
#include "utf8.hpp"

#include <cstdint>

namespace pz {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad`
// set to the length of the maximal invalid prefix to replace.
std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed range of the second byte rejects overlong forms (after E0 and F0), UTF-16
    // surrogates (after ED) and values above U+10FFFF (after F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      // A sequence cut off by the end becomes a single replacement: "E2 82" at the end gives bad =
      // 2.
      bad = i;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // bad = i leaves the offending byte out of the replaced prefix, so it is looked at again as
      // a new start: "E2 41" gives U+FFFD and then "A".
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, bad);
    if (n) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Nothing is checked here: surrogates or values above U+10FFFF are encoded as given, so callers
// pass only valid code points.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

void append_utf16le(std::vector<std::uint8_t>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

}  // namespace

std::string utf16le_to_utf8(std::span<const std::uint8_t> units) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  // Integer division drops an odd last byte.
  const std::size_t n = units.size() / 2;
  auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(units[2 * i] | (units[2 * i + 1] << 8)); };
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u32string code_points(std::string_view text) {
  // After lossy_utf8 every lead byte starts a whole valid sequence, so the lead byte alone fixes
  // the length and no bounds check is needed.
  const std::string valid = lossy_utf8(text);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<std::uint8_t>(valid[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
  const std::u32string points = code_points(text);
  std::vector<std::uint8_t> out;
  out.reserve(points.size() * 2);
  for (std::uint32_t cp : points) {
    if (cp >= 0x10000) {
      // U+1F600 minus 0x10000 is 0xF600, which becomes D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
      cp -= 0x10000;
      append_utf16le(out, 0xD800 + (cp >> 10));
      append_utf16le(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_utf16le(out, cp);
    }
  }
  return out;
}

}  // namespace pz
