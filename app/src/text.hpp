// Byte strings from the file system and URLs shown as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pz::app {

// `bytes` as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path's native bytes as UTF-8 text (invalid sequences become U+FFFD).
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace pz::app
