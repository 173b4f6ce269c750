// The compressors behind the ZIP writer. Each turns an entry's data into its
// packed bytes and hands them to a sink; one compressor serves entry after
// entry (reset between them) so its state is allocated once per archive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io.hpp"
#include "zip/writer.hpp"

namespace pz::zip {

// Receives packed bytes. The span is scratch that the sink may change in place
// (the AES layer encrypts it there).
class PackedSink {
 public:
  virtual ~PackedSink() = default;
  virtual io::Status put(std::span<std::uint8_t> packed) = 0;
};

class EntryCompressor {
 public:
  virtual ~EntryCompressor() = default;
  // Starts a new entry at `level`.
  virtual io::Status reset(int level) = 0;
  virtual io::Status write(std::span<const std::uint8_t> data, PackedSink& sink) = 0;
  virtual io::Status finish(PackedSink& sink) = 0;
};

std::unique_ptr<EntryCompressor> make_stored();
std::unique_ptr<EntryCompressor> make_zlib_deflate();
// Gathers up to `whole_limit` bytes and compresses them in one call; an entry
// that grows past it continues as a zlib stream.
std::unique_ptr<EntryCompressor> make_libdeflate(std::size_t whole_limit);
std::unique_ptr<EntryCompressor> make_zstd();

}  // namespace pz::zip
