// Raw Deflate decoding (no zlib or gzip framing) through zlib, as ZIP's
// method 8 stores it.
#pragma once

#include "io.hpp"

namespace pz::codec {

// Decodes up to the end of the final block; input that ends first fails.
io::ReaderBox raw_inflate_decoder(io::ReaderBox input);

}  // namespace pz::codec
