// Streaming decoders of the single-stream formats. Each owns its compressed
// input and reads it through an input buffer of its own.
#pragma once

#include "io.hpp"

namespace pz::codec {

// gzip: every member of a multi-member file in sequence, trailers checked.
io::ReaderBox gzip_decoder(io::ReaderBox input);
// xz: concatenated streams within decoder_memory_limit(); .xz streams on
// every processor (liblzma's multi-threaded decoder), .lzma by the auto decoder.
io::ReaderBox xz_decoder(io::ReaderBox input);
// Zstandard: frames one after another, windows up to the largest power of two
// within decoder_memory_limit(); fails when the input ends in a frame.
io::Result<io::ReaderBox> zstd_decoder(io::ReaderBox input);
// bzip2: concatenated streams in sequence.
io::ReaderBox bzip2_decoder(io::ReaderBox input);

}  // namespace pz::codec
