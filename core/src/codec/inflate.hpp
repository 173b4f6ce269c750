// Raw Deflate decoding (no zlib or gzip framing) through zlib, as ZIP's
// method 8 stores it.
#pragma once

#include "io.hpp"

namespace pz::codec {

// Decodes up to the end of the final block; input that ends first fails.
io::ReaderBox raw_inflate_decoder(io::ReaderBox input);

// The same for a small stream whose decoded size is known: the whole input is
// read on the first read and decoded in one step with libdeflate, which is
// about twice as fast as zlib on whole buffers. Decoded data longer than
// `expected_size` fails with `too_long_text`.
io::ReaderBox whole_buffer_inflate_decoder(io::ReaderBox input, std::size_t expected_size,
                                           const char* too_long_text);

}  // namespace pz::codec
