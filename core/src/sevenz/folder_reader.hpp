// The decoded data of one folder: its coders made and connected as its
// bindings say, fed by its packed streams.
#pragma once

#include <cstdint>
#include <vector>

#include "io.hpp"
#include "sevenz/coders.hpp"
#include "sevenz/header.hpp"
#include "sevenz/streams.hpp"

namespace pz::sevenz {

// A reader of exactly the folder's unpack size. `pack_offsets[j]` is where
// the folder's j-th packed stream starts in the input (checked against the
// input's length by the caller).
Result<io::ReaderBox> open_folder(const Folder& folder, std::span<const std::uint64_t> pack_offsets,
                                  std::span<const std::uint64_t> pack_sizes, SharedInput& input,
                                  CoderContext& context);

}  // namespace pz::sevenz
