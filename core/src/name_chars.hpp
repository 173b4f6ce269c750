// The characters that no name of an extracted file may carry.
#pragma once

#include <algorithm>
#include <string_view>

namespace pz {

// Whether `name` holds a C0 control character (U+0000 to U+001F). The system
// cuts a name at NUL, so "..\0/x" would pass every check of its text and then
// reach the disk as ".."; the other control characters are misread by the
// programs that show or handle such names.
inline bool has_control_char(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace pz
