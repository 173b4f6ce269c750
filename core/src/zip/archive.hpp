// The ZIP reader over a seekable input: the end records, the central
// directory, and each entry's local header and data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"
#include "zip/entry_info.hpp"
#include "zip/zip_error.hpp"

namespace pz::zip {

class ZipArchive {
 public:
  // Finds the end records and reads the whole central directory. The input
  // is borrowed and must outlive the archive and every reader it opens.
  static std::expected<ZipArchive, ZipError> open(io::ReadSeek& input, std::uint64_t len);

  std::size_t size() const { return entries_.size(); }
  const EntryInfo& entry(std::size_t i) const { return entries_[i]; }
  const std::vector<EntryInfo>& entries() const { return entries_; }

  // Reads entry i's local header; answers where its stored data starts.
  std::expected<std::uint64_t, ZipError> locate_data(std::size_t i);

  // Opens entry i for reading: its local header, then the decryption set-up.
  // The reader borrows the input; open one entry at a time.
  std::expected<io::ReaderBox, ZipError> open_entry(std::size_t i, const std::optional<std::string>& password);

 private:
  ZipArchive(io::ReadSeek& input, std::uint64_t len) : input_(&input), len_(len) {}
  io::ReadSeek* input_;
  std::uint64_t len_;
  std::vector<EntryInfo> entries_;
};

// Parses the central directory bytes (already checked to walk) into entries;
// `prefix` is added to every local header offset.
std::vector<EntryInfo> parse_central_directory(const std::vector<std::uint8_t>& cd, std::uint64_t count,
                                               std::uint64_t prefix);

}  // namespace pz::zip
