// How an entry's name becomes a place below the destination folder, and the
// errors that refuse an entry for what it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io.hpp"

namespace pz::read {

// Why an entry is refused. Each has a fixed text; the name goes into the
// error's subject.
enum class Refusal {
  Absolute,        // the name begins with "/" or "\"
  DotDot,          // a ".." component
  ControlChar,     // a C0 control character (NUL cuts the name at the system)
  NoName,          // nothing left to name a file ("", ".", "./")
  LinkInTheWay,    // a symbolic link below the destination lies on the path
  LinkOutside,     // a hard link whose source is not below the destination
  SymlinkOutside,  // a symbolic link that may only point below the destination points elsewhere
  NameCut,         // the archive's library cut the name short, and it cannot be read whole
};

io::Error refused(Refusal why, std::string_view name);

// Whether `e` refuses the entry itself (its name or a link in its way), as
// opposed to a failure of the disk or of the system.
bool is_refusal(const io::Error& e);

// The path components of an entry name: "\" and "/" separate, empty and "."
// components vanish. A name that is absolute, holds ".." or a control
// character is refused; a name with no component left (the destination
// itself) gives an empty list.
io::Result<std::vector<std::string>> entry_components(std::string_view name);

// The n-th free name for `leaf` under the Rename policy: the stem (the name
// up to its last "."), " (n)", then the extension with its dot. A name without
// a dot, whose only dot comes first (.profile), or "..", is all stem.
std::string numbered_name(std::string_view leaf, std::uint64_t n);

}  // namespace pz::read
