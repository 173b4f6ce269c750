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
  // Hands the entries over; the archive is of no further use.
  std::vector<EntryInfo> take_entries() && { return std::move(entries_); }

  // Reads entry i's local header; answers where its stored data starts.
  std::expected<std::uint64_t, ZipError> locate_data(std::size_t i);

  // For each entry, true when locate_data would find its local header in
  // place. The headers are read in file order through one window of bytes,
  // so many small entries cost a few reads instead of a seek and a read
  // each. False only means "not seen here": locate_data gives the verdict.
  std::vector<bool> local_headers_in_place();

  // Opens entry i for reading: its local header, then the decryption set-up.
  // An entry whose local header or data overlaps another entry or the
  // central directory is refused as damage. The reader borrows the input;
  // open one entry at a time.
  std::expected<io::ReaderBox, ZipError> open_entry(std::size_t i, const std::optional<std::string>& password);

  // Damage of the directory that does not keep the entries from being read:
  // an end record that counts fewer entries than the central directory
  // holds (all of them are read).
  const std::optional<ZipError>& directory_damage() const { return directory_damage_; }

 private:
  // How far entry i's local header and data may reach: up to the next local
  // header in the input, or up to the central directory.
  struct Claim {
    std::uint64_t limit = 0;
    bool limit_is_directory = false;
    bool shares_header = false;  // an earlier entry starts at the same offset
  };

  ZipArchive(io::ReadSeek& input, std::uint64_t len) : input_(&input), len_(len) {}
  void work_out_claims(std::uint64_t cd_offset);
  // Reads the input from `at` into `window` (at most its size); answers the count read.
  std::size_t read_window(std::uint64_t at, std::vector<std::uint8_t>& window, std::size_t want);
  std::optional<ZipError> overlap(std::size_t i, std::uint64_t data) const;

  io::ReadSeek* input_;
  std::uint64_t len_;
  std::vector<EntryInfo> entries_;
  std::vector<Claim> claims_;
  std::vector<std::size_t> by_offset_;  // entry indices in local header order
  std::optional<ZipError> directory_damage_;
};

// Parses the first `count` headers of the central directory bytes (already
// checked to walk) into entries; `prefix` is added to every local header
// offset.
std::vector<EntryInfo> parse_central_directory(const std::vector<std::uint8_t>& cd, std::uint64_t count,
                                               std::uint64_t prefix);

}  // namespace pz::zip
