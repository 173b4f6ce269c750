#include "rar/wide_text.hpp"

#include <cstdint>

#include "utf8.hpp"

namespace pz::rar {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A name that the library could not turn into wide text in the thread's
// locale comes with this mark before its first such byte, and each byte
// 0x80-0xFF that it could not convert as U+E080-U+E0FF.
constexpr char32_t kMappedMark = 0xFFFE;
constexpr char32_t kMappedFirst = 0xE080, kMappedLast = 0xE0FF;

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The value of one wide character as the library meant it. Its decoder of
// RAR 1.5-4 Unicode names copies runs of the name's 8-bit form through a
// signed char: a byte 0x80-0xFF arrives sign-extended, and stands for the
// character of that value (U+0080-U+00FF).
char32_t value_of(wchar_t w) {
  const auto v = static_cast<std::uint32_t>(w);  // wchar_t may be signed
  if (v >= 0xFFFFFF80u) return v & 0xFF;
  return v;
}

}  // namespace

std::string utf8_from_wide(std::wstring_view wide) {
  const bool mapped = wide.find(static_cast<wchar_t>(kMappedMark)) != std::wstring_view::npos;
  // With the mark, the bytes it stands for are gathered and read as UTF-8
  // at the end; without it, the text is taken character by character.
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = value_of(wide[i]);
    if (mapped && c == kMappedMark) continue;
    if (mapped && c >= kMappedFirst && c <= kMappedLast) {
      out += static_cast<char>(c - kMappedFirst + 0x80);
      continue;
    }
    // UTF-16 code units (RAR 1.5-4 names hold them) pair up into one character.
    if (is_high_surrogate(c) && i + 1 < wide.size() && is_low_surrogate(value_of(wide[i + 1]))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (value_of(wide[i + 1]) - 0xDC00);
      ++i;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    append_utf8(out, c);
  }
  return mapped ? lossy_utf8(out) : out;
}

std::wstring wide_from_utf8(std::string_view text) {
  const std::u32string points = code_points(text);
  return std::wstring(points.begin(), points.end());
}

}  // namespace pz::rar
