// Raw Deflate made in independent pieces that join into one stream, the way
// parallel gzip tools make it. Every piece but the last ends without the
// final-block bit and with an empty stored block, so it stops on a byte
// boundary and the pieces' bytes can simply be written one after another.
// Pieces share no history: each is compressed on its own, on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "byte_buffer.hpp"
#include "io.hpp"

struct libdeflate_compressor;

namespace pz::codec {

// Where a Deflate stream's final block begins and where the stream ends, in
// bits from its start (bit 0 is the lowest bit of the first byte).
struct DeflateBounds {
  std::uint64_t final_header_bit = 0;
  std::uint64_t end_bit = 0;
};

// Walks the blocks of a complete raw Deflate stream (decoding its codes
// without producing output) up to the end of its final block. Nothing when
// the stream is not valid Deflate or ends before its final block does.
std::optional<DeflateBounds> walk_deflate_blocks(std::span<const std::uint8_t> stream);

// Compresses pieces with libdeflate at one level. One per thread.
class DeflatePieceCompressor {
 public:
  explicit DeflatePieceCompressor(int level);
  ~DeflatePieceCompressor();
  DeflatePieceCompressor(const DeflatePieceCompressor&) = delete;
  DeflatePieceCompressor& operator=(const DeflatePieceCompressor&) = delete;

  int level() const { return level_; }
  // Appends the Deflate of `data` to `out`: a stream's last piece when
  // `last`, otherwise a piece that the next one can follow.
  io::Status compress(std::span<const std::uint8_t> data, bool last, ByteBuffer& out);

 private:
  io::Status compress_with_zlib(std::span<const std::uint8_t> data, bool last, ByteBuffer& out);

  int level_;
  libdeflate_compressor* compressor_ = nullptr;
};

}  // namespace pz::codec
