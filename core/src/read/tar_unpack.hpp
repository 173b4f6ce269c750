// Unpacking one tar member that is not a folder onto the disk.
#pragma once

#include <filesystem>

#include "io.hpp"
#include "job.hpp"
#include "tar/tar_reader.hpp"

namespace pz::read {

// Writes `entry` at `target`, which lies below `dest`: a regular file (its
// data read from `data` in 64 KiB pieces, the job's cancel flag checked
// before each), a symbolic link holding the stored link target (created,
// never followed), or a hard link whose source is the stored link name taken
// under `dest` and must lie there. What sits at `target` (a file or a link)
// is removed first. Files get the mode's permission bits (masked with 0o777)
// and files and links get the header's modification time as access and
// modification time (0 becomes 1). Other member types (devices, FIFOs, ...)
// are passed over. Nothing is written through a symbolic link below `dest`.
io::Status unpack_tar_entry(const tar::TarEntry& entry, io::Reader& data, const std::filesystem::path& dest,
                            const std::filesystem::path& target, const Job& job);

}  // namespace pz::read
