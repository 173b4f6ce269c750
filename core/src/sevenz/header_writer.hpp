// The bytes of a 7z archive's headers: the signature header, the header
// with its streams and files information, and the short header that points
// to a packed (compressed or encrypted) header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sevenz/entry_record.hpp"
#include "sevenz/ids.hpp"

namespace pz::sevenz {

struct CoderRecord {
  std::vector<std::uint8_t> method;
  std::vector<std::uint8_t> properties;
};

// A folder whose coders form a chain, each with one input and one output:
// the packed stream goes into the first coder, each coder's output into the
// next one, and the last coder's output is the folder's data.
struct FolderRecord {
  std::vector<CoderRecord> coders;
  std::vector<std::uint64_t> unpack_sizes;  // each coder's output size
  std::uint64_t pack_size = 0;
  std::optional<std::uint32_t> crc;  // of the folder's data
  // The files whose bytes the folder's data holds, one after the other.
  std::vector<std::uint64_t> stream_sizes;
  std::vector<std::uint32_t> stream_crcs;

  std::uint64_t data_size() const { return unpack_sizes.empty() ? 0 : unpack_sizes.back(); }
};

struct FileRecord {
  EntryRecord entry;
  bool has_stream = false;
};

// Appends a number in 7z's variable-length form.
void put_number(std::vector<std::uint8_t>& out, std::uint64_t value);

// The header: the folders' streams (packed one after another from just behind
// the signature header) and the files, in order; files with a stream take
// the folders' streams in order.
std::vector<std::uint8_t> header_bytes(std::span<const FolderRecord> folders, std::span<const FileRecord> files);

// The short header naming the packed header: its folder, packed at
// `pack_position` bytes behind the signature header, with the header's CRC.
std::vector<std::uint8_t> encoded_header_bytes(std::uint64_t pack_position, const FolderRecord& folder);

// The 32 bytes at the start of the archive.
std::array<std::uint8_t, kSignatureHeaderSize> signature_header(std::uint64_t next_header_offset,
                                                               std::span<const std::uint8_t> next_header);

}  // namespace pz::sevenz
