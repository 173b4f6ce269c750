// Split sets (backup.zip.001, backup.zip.002, ...): naming, finding the
// parts, and reading them as one seekable stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "io.hpp"

namespace pz::concat {

// Whether a file name is a volume name: the text after its last "." is 3 or
// more ASCII digits.
bool is_volume_name(const std::string& file_name);

// The set's part paths in order, from part 1 up to the first missing number,
// or none when `path` is not a volume name or no part exists.
std::optional<std::vector<std::filesystem::path>> volume_parts(const std::filesystem::path& path);

// The path without its last "." and what follows (backup.zip.001 -> backup.zip).
std::filesystem::path joined_name(const std::filesystem::path& path);

// The name of part `number` of a set with this stem and width (at least 3).
std::string part_name(const std::string& stem, std::uint64_t number, std::size_t width = 3);

class ConcatReader final : public io::ReadSeek {
 public:
  static io::Result<ConcatReader> open(const std::vector<std::filesystem::path>& paths);

  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  io::Result<std::uint64_t> seek(io::SeekFrom to) override;

  std::uint64_t len() const { return len_; }
  std::uint64_t pos() const { return pos_; }
  std::size_t part_count() const { return parts_.size(); }

 private:
  struct Part {
    io::File file;
    std::uint64_t size;
  };
  std::vector<Part> parts_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t len_ = 0;
  std::uint64_t pos_ = 0;
};

}  // namespace pz::concat
