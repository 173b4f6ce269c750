// Conversions between the UnRAR library's wide characters (UTF-32 here) and
// the engine's UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pz::rar {

// A name as the library gives it in wide text, as UTF-8: pairs of UTF-16
// surrogates join into one character; the bytes of a name that the library
// could not convert (marked by U+FFFE, each kept as U+E080-U+E0FF) are read
// as UTF-8; every value that is still no Unicode scalar value, and every
// invalid sequence of those bytes, becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

// UTF-8 text as wide characters; invalid sequences become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

}  // namespace pz::rar
