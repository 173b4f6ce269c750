// Reading one entry from its local header on, as a stream: no central
// directory is consulted. The ZIP repair scans a damaged file for local
// headers and reads each entry this way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "io.hpp"
#include "zip/entry_info.hpp"
#include "zip/zip_error.hpp"

namespace pz::zip {

struct LocalEntry {
  // From the local header and its extra fields. `info.name` is the stored
  // name as UTF-8 when valid, else decoded as code page 437.
  EntryInfo info;
  // The fixed part, the name and the extra field.
  std::uint64_t header_len = 0;
  // Decrypted, decompressed data, checked against the size and CRC-32 at its
  // end (failures are io::Error, e.g. "Invalid checksum"). Borrows the input.
  io::ReaderBox data;

  // How many input bytes the header and the stored data take together.
  std::uint64_t total_len() const { return header_len + info.compressed_size; }
};

// Reads the local header at the input's current position and sets up the
// reading of its data. `available`, when known, is how many input bytes there
// are from the header on. Failures, as ZipError:
//   io "failed to fill whole buffer"   the fixed part is cut off;
//   invalid "Invalid local file header"   no local header signature;
//   invalid "File name extends beyond file boundary",
//   invalid "Extra field extends beyond file boundary"   cut off;
//   unsupported "The file length is not available in the local header"
//     (sizes in a data descriptor after the data, flag bit 3);
//   invalid "Entry data extends beyond file boundary"   more stored data
//     than `available` holds;
//   unsupported "Password required to decrypt file", bad_password,
//   method "...": as for entries read through the central directory.
std::expected<LocalEntry, ZipError> read_local_entry(io::Reader& input, const std::optional<std::string>& password,
                                                     std::optional<std::uint64_t> available = std::nullopt);

// A reader over borrowed bytes, to scan a file held in memory.
class SpanReader final : public io::Reader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace pz::zip
