// Finding a ZIP archive's end records and its central directory.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "io.hpp"
#include "zip/zip_error.hpp"

namespace pz::zip {

struct EndRecord {
  std::uint64_t eocd_pos = 0;      // where the end-of-central-directory record starts
  std::uint64_t cd_offset = 0;     // where the central directory starts in the input
  std::uint64_t cd_size = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t prefix = 0;        // bytes in front of the archive that its offsets do not count
  bool zip64 = false;
  std::vector<std::uint8_t> comment;
};

// Searches backwards from the end in 1,024-byte windows, at most 65,572 bytes
// back, for the end record (the first whose comment ends the input, else the
// last one); follows a ZIP64 locator where the end record needs the ZIP64
// record or agrees with it; works out the offset of data in front of the
// archive. InvalidArchive("Could not find EOCD") when none.
std::expected<EndRecord, ZipError> locate_end(io::ReadSeek& input, std::uint64_t len);

struct CentralDirectory {
  std::vector<std::uint8_t> bytes;
  // The headers found by walking the directory's bytes: never fewer than the
  // end record counts, and more when the end record understates them.
  std::uint64_t count = 0;
};

// Reads the whole central directory into memory and walks it: headers with
// the right signature and fitting lengths, one after another, until its
// bytes run out. Fewer headers than the end record counts is an error.
std::expected<CentralDirectory, ZipError> read_central_directory(io::ReadSeek& input, const EndRecord& end);

// Whether the end record's count misstates the headers found. A count that
// only wrapped at 16 bits in an end record without ZIP64 is not held against
// the archive: some writers store it so.
bool count_misstated(const EndRecord& end, std::uint64_t found);

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

}  // namespace pz::zip
