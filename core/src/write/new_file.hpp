// Creating an output file that is new: never opening, emptying or replacing
// something that was there before. Compression, split, join and the ZIP
// repair name their outputs this way.
#pragma once

#include <filesystem>
#include <string_view>

#include "io.hpp"
#include "job.hpp"

namespace pz::write {

// The numbered name beside `path` for n = 2, 3, ...: the number goes before
// the last extension (backup.zip -> backup (2).zip, notes -> notes (2),
// backup.tar.gz -> backup.tar (2).gz).
std::filesystem::path numbered_name(const std::filesystem::path& path, std::uint64_t n);
// The same with the number before `extension` (given without its dot) when
// the name ends with it: backup.tar.gz, "tar.gz" -> backup (2).tar.gz.
std::filesystem::path numbered_name(const std::filesystem::path& path, std::uint64_t n, std::string_view extension);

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

// Moves the finished file `from` to `wanted`, or, when anything is in the
// way, to the first numbered name beside it that is free (numbered before
// `extension` as above); answers the name it now has. As with create_new_file, a name taken meanwhile is passed
// over: nothing is ever replaced. Checks `job` for cancellation between names.
io::Result<std::filesystem::path> move_to_new_name(const std::filesystem::path& from,
                                                   const std::filesystem::path& wanted, std::string_view extension,
                                                   const Job& job);

}  // namespace pz::write
