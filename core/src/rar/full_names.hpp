// Entry names read whole from a RAR volume's own file headers. The library
// hands out at most 1,024 characters of a name and cuts longer ones; the
// archive holds them whole. Only the block frames and the names are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "io.hpp"

namespace pz::rar {

class FullNames {
 public:
  // The name of a file header of the volume at `volume`, as the library
  // would give it (UTF-8, with "/" between folders): the `ordinal`-th (from
  // 0) of the volume's file headers whose "continued from the previous
  // volume" flag is `continued`. None when it cannot be read: encrypted or
  // damaged headers, or no such header. Errors are failures to read.
  io::Result<std::optional<std::string>> name(const std::string& volume, bool continued, std::size_t ordinal);

 private:
  struct Found {
    bool split_before = false;
    std::string name;
  };
  io::Status open(const std::string& volume);
  // The next file header from `next_`; none at the end, or where the
  // headers cannot be read.
  io::Result<std::optional<Found>> next_file();

  std::string volume_;
  std::optional<io::File> file_;
  std::uint64_t len_ = 0;
  std::uint64_t next_ = 0;  // where the next block starts
  bool rar5_ = false;
  bool unreadable_ = false;
  std::size_t passed_[2] = {0, 0};  // file headers passed, by their flag
};

}  // namespace pz::rar
