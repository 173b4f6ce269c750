// The engine's ZIP writer: local headers with their sizes filled in after the
// data (no data descriptors, so every entry can be read from its local header
// alone), Deflate or Zstandard data, WinZip AES-256 (AE-2), ZIP64 where sizes,
// offsets or the entry count need it, and the central directory at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io.hpp"

namespace pz::zip {

enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Zstd = 93 };

// MS-DOS date and time as ZIP stores them.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
};
// The system clock's current time in UTC.
DosTime dos_time_now();

// The largest size written without the large-file form.
inline constexpr std::uint64_t kLargeFileThreshold = 0xFFFEFFFF;

struct EntryOptions {
  Method method = Method::Deflate;
  int level = 6;  // Deflate level 1..9, or the Zstandard level
  DosTime time = dos_time_now();
  // Unix mode with the type bits; absent: 0o100644 for files.
  std::optional<std::uint32_t> unix_mode;
  // ZIP64 sizes in the local header, needed before an entry can pass 4 GiB.
  bool large_file = false;
  // AES-256 encryption when present and not empty (files only).
  std::optional<std::string> password;
};

// Which Deflate encoder compresses file data. Whole-buffer libdeflate is used
// for entries up to a size limit; larger ones stream through zlib.
enum class DeflateEngine { Zlib, Libdeflate };

struct WriterSettings {
  std::size_t buffer_capacity = 1 << 20;  // the output's write buffer
  DeflateEngine deflate = DeflateEngine::Libdeflate;
  // Entries up to this size are compressed by libdeflate in one call.
  std::size_t libdeflate_whole_limit = 32u << 20;
  // Offsets and directory sizes at or above this use the ZIP64 records.
  // Only tests lower it.
  std::uint64_t zip64_threshold = 0xFFFFFFFF;
};

class ZipWriter : public io::Writer {
 public:
  ZipWriter(std::unique_ptr<io::WriteSeek> out, WriterSettings settings = {});
  ~ZipWriter() override;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry in progress, then writes the local header of a new file
  // entry; its data follows through write().
  io::Status start_file(const std::string& name, const EntryOptions& options);
  // Data of the current file entry.
  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  // Drops the file entry in progress: the archive goes on from where its
  // local header began, as if it had never been started. Needs an output
  // that can seek and be truncated.
  io::Status discard_file();
  // A file entry whose data was compressed elsewhere, in `options.method`,
  // handed over whole: `crc` and `size` are those of the uncompressed data,
  // `stored` the bytes as they go into the archive. When the options carry a
  // password, `stored` must come from aes_seal with that password.
  io::Status add_packed_file(const std::string& name, const EntryOptions& options, std::uint32_t crc,
                             std::uint64_t size, std::span<const std::uint8_t> stored);
  // The same with the data handed over in pieces, in order: start the entry,
  // then give each piece's packed bytes (encrypted here when the options
  // carry a password; the span is changed in place) with the CRC-32 and size
  // of its uncompressed data. The entry ends with the next entry or finish().
  io::Status start_packed_file(const std::string& name, const EntryOptions& options);
  io::Status write_packed(std::span<std::uint8_t> packed, std::uint32_t crc, std::uint64_t size);
  // A folder entry: stored, unencrypted, no data. `name` should end in "/".
  io::Status add_directory(const std::string& name, const EntryOptions& options);
  // Ends the entry in progress and writes the central directory and the end
  // records, then flushes. The writer takes no more entries afterwards.
  io::Status finish();

  std::uint64_t entry_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Packed data encrypted as an AES-256 entry stores it: salt, password
// verifier, ciphertext (made in place in `packed`), authentication code.
io::Result<std::vector<std::uint8_t>> aes_seal(std::span<std::uint8_t> packed, const std::string& password);

}  // namespace pz::zip
