// Byte strings (entry names, file names) as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pz {

// `bytes` as UTF-8 text: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace pz
