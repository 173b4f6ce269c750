// A streaming decoder of Deflate64 ("enhanced deflate", ZIP method 9): Deflate
// with a 64 KiB window, length code 285 carrying 16 extra bits and distance
// codes 30 and 31. No packaged library decodes it, so the engine has its own.
// The same decoder reads plain Deflate when asked, which the tests use to
// compare it against zlib.
#pragma once

#include "io.hpp"

namespace pz::codec {

enum class DeflateVariant { Deflate, Deflate64 };

// Decodes the raw stream read from `input` (no zlib or gzip framing) up to the
// end of its final block. Damaged data fails with an InvalidData error.
io::ReaderBox deflate64_decoder(io::ReaderBox input, DeflateVariant variant = DeflateVariant::Deflate64);

}  // namespace pz::codec
