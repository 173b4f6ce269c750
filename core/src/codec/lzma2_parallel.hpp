// LZMA2 decoded on several threads where the stream allows it.
//
// Multi-threaded LZMA2 encoders cut their output into independent segments:
// each begins with a chunk that resets the dictionary, the state and the
// properties. This decoder reads the stream in order, cuts it at those
// chunks, and has worker threads decode the segments after the one being
// read while that one is handed out. A stream that has no such cuts, or
// segments too large to hold in memory, is decoded as one stream on the
// calling thread.
#pragma once

#include <cstdint>
#include <span>

#include "io.hpp"

namespace pz::codec {

// How much of the stream is held in memory.
struct Lzma2HoldLimits {
  // A segment larger than this, packed or unpacked, ends the parallel
  // decoding: from its start on, the stream is decoded on the calling thread.
  std::uint64_t segment_packed = std::uint64_t{64} << 20;
  std::uint64_t segment_unpacked = std::uint64_t{256} << 20;
  // Bytes held for the segments decoded ahead of the one being read.
  std::uint64_t ahead = std::uint64_t{256} << 20;
};

// `props` is LZMA2's one property byte and `size` the decoded size;
// `threads` decoders at most run at once.
io::Result<io::ReaderBox> parallel_lzma2_decoder(io::ReaderBox input, std::span<const std::uint8_t> props,
                                                 std::uint64_t size, std::uint64_t memory_limit, unsigned threads,
                                                 const Lzma2HoldLimits& limits = {});

}  // namespace pz::codec
