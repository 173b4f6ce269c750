// Code points and UTF-16 beside UTF-8 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pz/utf8.hpp"

namespace pz {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// The code points of `text`; each invalid sequence becomes U+FFFD.
std::u32string code_points(std::string_view text);

// UTF-16 little-endian code units (an odd last byte is ignored) as UTF-8
// text; an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::span<const std::uint8_t> units);
// UTF-8 text as UTF-16 little-endian bytes, without a terminator; invalid
// sequences become U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

}  // namespace pz
