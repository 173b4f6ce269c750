// A cheap verdict, slice by slice, on which parts of an LZMA2 chunk's input
// the encoder could not shrink, so that they are stored as they are instead
// of being compressed in vain (compressed or random data costs an LZMA
// encoder as much time as text, only to be stored in the end).
//
// A slice counts as incompressible when its bytes look random to the LZMA
// literal coder (their entropy given the top bits of the byte before is
// near 8 bits) and it repeats nothing of the data before it within the
// dictionary (sampled at content-defined points, so that a repeat is found
// at any alignment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pz::sevenz {

// The slices of `input` (each `slice` bytes, the last one shorter) to store:
// incompressible ones, in runs of at least `min_run` slices unless the run
// touches the start or the end of the input (a run in the middle costs the
// encoder a fresh start after it).
std::vector<bool> slices_to_store(std::span<const std::uint8_t> input, std::size_t slice, std::uint32_t dictionary,
                                  std::size_t min_run);

// Whether one slice looks random to the literal coder (for a slice too short
// to tell, false).
bool looks_random(std::span<const std::uint8_t> slice);

}  // namespace pz::sevenz
