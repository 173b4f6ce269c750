// One packed stream of a 7z archive being written: bytes in, LZMA2 (and AES
// when encrypting) out into the archive, and at the end the folder record
// that describes the stream.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <functional>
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
  // `pipeline` null: one encoder on the calling thread, which counts what it
  // consumes into `job` and stops when it is cancelled (when there is a job);
  // otherwise the pipeline's chunks, and `ended` runs once the whole stream
  // is in the archive (it must take the folder record then). With a key, the
  // LZMA2 stream is encrypted with AES-256 under a fresh random IV.
  static io::Result<std::unique_ptr<BlockStream>> open(io::Writer& archive, const lzma_options_lzma& lzma,
                                                       ChunkPipeline* pipeline, const crypto::SevenZAesKey* key,
                                                       Job* job, std::function<io::Status()> ended = {});
  io::Status write(std::span<const std::uint8_t> data);
  // Ends the input. With one encoder the whole stream is in the archive
  // when this returns.
  io::Status end();
  // The folder's coders, sizes and packed size (no CRCs), once the whole
  // stream is in the archive; pads and writes the last AES block first.
  io::Result<FolderRecord> folder();

 private:
  BlockStream(io::Writer& archive, std::uint32_t dictionary) : packed_(archive), dictionary_(dictionary) {}

  CountingWriter packed_;
  std::unique_ptr<crypto::SevenZAesEncryptWriter> aes_;
  std::vector<std::uint8_t> aes_properties_;
  std::uint32_t dictionary_;
  std::uint64_t data_size_ = 0;
  ChunkPipeline* pipeline_ = nullptr;
  std::unique_ptr<Lzma2Encoder> lzma2_;
};

}  // namespace pz::sevenz
