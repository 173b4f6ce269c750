// Builds the reader of one entry's data: the stored bytes, decrypted
// (traditional encryption or WinZip AES), decompressed by the entry's method
// and checked against its size and CRC-32 at the end.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "io.hpp"
#include "zip/entry_info.hpp"
#include "zip/zip_error.hpp"

namespace pz::zip {

inline constexpr const char* kInvalidChecksum = "Invalid checksum";
inline constexpr const char* kLargerThanDeclared = "File is larger than its declared uncompressed size";
inline constexpr const char* kSmallerThanDeclared = "File is smaller than its declared uncompressed size";

// `raw` is positioned at the start of the entry's stored data; the returned
// reader owns it and reads exactly `info.compressed_size` bytes of it.
// Set-up failures (a missing or wrong password, an unknown method or
// encryption) come back as ZipError; damage found while reading comes back
// from the reader as io::Error.
std::expected<io::ReaderBox, ZipError> open_entry_data(io::ReaderBox raw, const EntryInfo& info,
                                                       const std::optional<std::string>& password);

// The method's name for "compression method not supported: ...".
std::string method_name(std::uint16_t method);

}  // namespace pz::zip
