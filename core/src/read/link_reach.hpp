// Where a symbolic link below the destination leads, judged for the links
// that may only point below it (Windows links and junctions of RAR archives,
// RAR 1.5-4 Unix links).
//
// The target is followed from the link's folder through what is below the
// destination when the link is made: a link on the way is read and followed
// in its turn, so that a chain of links that each point below cannot lead
// outside. What is not there yet may still come: a later entry may make a
// link where a name is missing, or replace a file or a link. Only a folder
// stays what it is until the extraction ends (nothing removes or replaces
// one), so ".." is taken only out of a folder that was reached through
// folders alone (a link's own climbs count from the link's folder); after
// any other name, and after a link, a climb could start anywhere below, the
// top included, and the link is refused.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "io.hpp"

namespace pz::read {

// Whether the link text `text` (with "/" separators) of a link in the folder
// `folder` (components below the destination held open as `root`) leads
// below the destination by the rule above. An absolute text, one that
// leaves the destination, and one that follows more than 40 links lead
// elsewhere. Errors are failures of the disk.
io::Result<bool> leads_below(int root, std::span<const std::string> folder, std::string_view text);

}  // namespace pz::read
