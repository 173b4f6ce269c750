// Entry names read whole from a RAR volume's own file headers. The library
// hands out at most 1,024 characters of a name and cuts longer ones; the
// archive holds them whole. Only the block frames and the names are read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io.hpp"

namespace pz::rar {

class FullNames {
 public:
  // `password` (UTF-8, empty for none) opens RAR 5 headers that are
  // encrypted.
  explicit FullNames(std::string password = {}) : password_(std::move(password)) {}

  // The name of a file header of the volume at `volume`, as the library
  // would give it (UTF-8, with "/" between folders): the `ordinal`-th (from
  // 0) of the volume's file headers whose "continued from the previous
  // volume" flag is `continued`. None when it cannot be read: damaged
  // headers, RAR 1.5-4 headers that are encrypted, RAR 5 ones without the
  // right password, or no such header. Errors are failures to read.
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
  // The RAR 5 header at `next_`, decrypted where the headers are encrypted,
  // and the size of the block it frames; none where it cannot be read.
  struct Block5 {
    std::vector<std::uint8_t> header;  // CRC-32, size, body
    std::uint64_t size = 0;            // in the file, IV and padding included
  };
  io::Result<std::optional<Block5>> header5();
  // Takes the key of the headers that follow the encryption header `body`.
  io::Result<bool> take_header_key(std::span<const std::uint8_t> body, std::size_t at);

  std::string password_;
  std::optional<std::array<std::uint8_t, 32>> header_key_;  // RAR 5 headers are encrypted with it
  std::string volume_;
  std::optional<io::File> file_;
  std::uint64_t len_ = 0;
  std::uint64_t next_ = 0;  // where the next block starts
  bool rar5_ = false;
  bool unreadable_ = false;
  std::size_t passed_[2] = {0, 0};  // file headers passed, by their flag
};

}  // namespace pz::rar
