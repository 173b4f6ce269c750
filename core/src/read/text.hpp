// Entry names as text.
#pragma once

#include <string>
#include <string_view>

namespace pz::read {

// `bytes` as UTF-8 text: each invalid sequence becomes U+FFFD.
std::string text_from_bytes(std::string_view bytes);

}  // namespace pz::read
