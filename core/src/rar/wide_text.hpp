// Conversions between the UnRAR library's wide characters (UTF-32 here) and
// the engine's UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pz::rar {

// Wide text as UTF-8: every value that is not a Unicode scalar value (a
// surrogate, or above U+10FFFF) becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

// UTF-8 text as wide characters; invalid sequences become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

}  // namespace pz::rar
