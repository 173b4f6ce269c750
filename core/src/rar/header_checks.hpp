// Checks of RAR block headers that the UnRAR library makes but does not
// report through its interface. It opens an archive whose main header is
// damaged as if it had no entries, and it reports damage at the end of a
// RAR 1.5-2.0 archive whose file headers hold a comment (their checksums
// cover the header's fields only, and the library checks the whole header as
// well). Both read the archive's bytes themselves: only the block frames and
// checksums, never names or data. A third tells a later volume of a set.
#pragma once

#include <cstdint>
#include <optional>

#include "io.hpp"

namespace pz::rar {

// Whether the archive that starts at the beginning of `input` (`len` bytes)
// opens with a sound main header: RAR 5, its first header (the main header or
// the header-encryption header) whole and matching its CRC-32; RAR 1.5-4, a
// main header whole and matching its checksum. Input that starts with neither
// signature passes (the library judges it).
io::Result<bool> main_header_sound(io::ReadSeek& input, std::uint64_t len);

// Whether every block header of the RAR 1.5-4 volume in `input` (`len` bytes)
// is whole and matches its checksum, up to the end-of-archive block or the
// end of the file. A file header with an embedded comment counts as sound
// when its checksum covers the header up to the end of its fields, as RAR 1.5
// and 2.0 wrote it. False for every other input, and for a volume whose
// headers are encrypted (they cannot be read here).
io::Result<bool> old_headers_sound(io::ReadSeek& input, std::uint64_t len);

// Whether the archive in `input` (`len` bytes) is a volume of a set other
// than its first: RAR 5, a main header that holds a volume number (every
// volume but the first holds one); RAR 1.5-4, a volume whose main header is
// not marked as the first (RAR 3 and later mark it). False for anything
// else and for damaged headers; none for RAR 5 headers that are encrypted,
// which cannot be read here.
io::Result<std::optional<bool>> later_volume(io::ReadSeek& input, std::uint64_t len);

}  // namespace pz::rar
