// One packed stream of a 7z archive being written: bytes in, LZMA2 (and AES
// when encrypting) out into the archive, and at the end the folder record
// that describes the stream.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/sevenz_aes.hpp"
#include "io.hpp"
#include "sevenz/header_writer.hpp"
#include "sevenz/lzma2_chunks.hpp"

namespace pz::sevenz {

// Forwards to a borrowed writer and counts what went through.
class CountingWriter final : public io::Writer {
 public:
  explicit CountingWriter(io::Writer& inner) : inner_(inner) {}
  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  std::uint64_t count() const { return count_; }

 private:
  io::Writer& inner_;
  std::uint64_t count_ = 0;
};

// The AES coder's settings apart from the IV: no salt, 2^19 rounds.
const crypto::SevenZAesParams& default_aes_params();

class BlockStream {
 public:
  // `pool` null: one encoder on the calling thread; otherwise chunks of
  // `chunk_size` bytes on the pool's threads. With a key, the LZMA2 stream
  // is encrypted with AES-256 under a fresh random IV.
  static io::Result<std::unique_ptr<BlockStream>> open(io::Writer& archive, const lzma_options_lzma& lzma,
                                                       Lzma2ChunkPool* pool, std::size_t chunk_size,
                                                       const crypto::SevenZAesKey* key);
  io::Status write(std::span<const std::uint8_t> data);
  // Ends the stream; the folder's coders, sizes and packed size (no CRCs).
  io::Result<FolderRecord> finish();

 private:
  BlockStream(io::Writer& archive, std::uint32_t dictionary);

  CountingWriter packed_;
  std::unique_ptr<crypto::SevenZAesEncryptWriter> aes_;
  std::vector<std::uint8_t> aes_properties_;
  std::uint32_t dictionary_;
  std::uint64_t data_size_ = 0;
  std::unique_ptr<Lzma2Encoder> lzma2_;
};

}  // namespace pz::sevenz
