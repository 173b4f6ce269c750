// LZMA2 decoded on several threads where the stream allows it.
//
// Multi-threaded LZMA2 encoders cut their output into independent segments:
// each begins with a chunk that resets the dictionary, and its first LZMA
// chunk sets the state and the properties anew. This decoder reads the
// stream in order, cuts it at those chunks, and has worker threads decode
// the segments after the one being read while that one is handed out. A
// stream without such cuts is decoded on the calling thread; so is the rest
// of a stream from a segment too large to hold, or from the place where it
// is damaged or cut short, so that the damage is met, and reported, as the
// one-thread decoder meets it, after all the data before it.
#pragma once

#include <cstdint>
#include <span>

#include "io.hpp"

namespace pz::codec {

// How much of the stream is held in memory.
struct Lzma2HoldLimits {
  // A segment larger than this, packed or unpacked, ends the parallel
  // decoding: from its start on, the stream is decoded on the calling
  // thread. (Stored chunks add 3 bytes to every 64 KiB: the packed limit
  // leaves room for them.)
  std::uint64_t segment_packed = std::uint64_t{272} << 20;
  std::uint64_t segment_unpacked = std::uint64_t{256} << 20;
  // Bytes held for all the segments in hand (packed, decoded ahead, and
  // their decoders' dictionaries); never more than the memory limit. One
  // segment being read in may come on top.
  std::uint64_t held = std::uint64_t{1} << 30;
  // Neighbouring segments are joined until they reach this unpacked size,
  // so that a stream of many small segments does not start a thread for
  // each.
  std::uint64_t join_below = std::uint64_t{4} << 20;
};

// `props` is LZMA2's one property byte and `size` the decoded size;
// `threads` decoders at most run at once, the calling thread's among them,
// all within `memory_limit`. Errors are those of lzma2_decoder.
io::Result<io::ReaderBox> parallel_lzma2_decoder(io::ReaderBox input, std::span<const std::uint8_t> props,
                                                 std::uint64_t size, std::uint64_t memory_limit, unsigned threads,
                                                 const Lzma2HoldLimits& limits = {});

}  // namespace pz::codec
