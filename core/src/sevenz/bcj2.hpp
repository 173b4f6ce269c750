// The BCJ2 branch converter of x86 code: four input streams (the main bytes,
// the absolute targets of CALL, those of JMP and Jcc, and a range-coded bit
// per branch opcode telling whether it was converted) give one output.
#pragma once

#include <array>
#include <cstdint>

#include "io.hpp"

namespace pz::sevenz {

// `inputs` in the coder's order: main, call, jump, range coder; `size` is
// the decoded size.
io::ReaderBox bcj2_decoder(std::array<io::ReaderBox, 4> inputs, std::uint64_t size);

}  // namespace pz::sevenz
