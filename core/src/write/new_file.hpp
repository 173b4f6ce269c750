// Creating an output file that is new: never opening, emptying or replacing
// something that was there before. Split, join and the ZIP repair name their
// outputs this way.
#pragma once

#include <filesystem>

#include "io.hpp"
#include "job.hpp"

namespace pz::write {

// The numbered name beside `path` for n = 2, 3, ...: the number goes before
// the last extension (backup.zip -> backup (2).zip, notes -> notes (2),
// backup.tar.gz -> backup.tar (2).gz).
std::filesystem::path numbered_name(const std::filesystem::path& path, std::uint64_t n);

struct NewFile {
  std::filesystem::path path;
  io::File file;
};

// Creates `wanted` as a new file (mode 0666 before the umask), or, when
// anything is in the way (a file, a folder, a link even if it points
// nowhere), the first numbered name beside it that is free. The check and
// the creation are one step, so a name taken meanwhile is passed over too.
// Checks `job` for cancellation between names.
io::Result<NewFile> create_new_file(const std::filesystem::path& wanted, const Job& job);

}  // namespace pz::write
