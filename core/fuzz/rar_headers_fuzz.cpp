// The checks of RAR block headers that the engine makes beside the UnRAR
// library: the main header at the start, and the walk over the block
// headers of a RAR 1.5-4 volume.
#include <cstdint>

#include "fuzz_support.hpp"
#include "rar/header_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = pz::fuzz::memory_input(data, size);
  (void)pz::rar::main_header_sound(*input, size);
  (void)pz::rar::old_headers_sound(*input, size);
  return 0;
}
