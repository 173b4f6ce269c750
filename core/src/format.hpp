// Opening an archive's input: a file or a split set read as one stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "io.hpp"
#include "pz/format.hpp"

namespace pz::format {

struct OpenedInput {
  io::ReadSeekBox input;
  std::uint64_t len = 0;
};

// A plain file, or the parts of the split set that `path` names read as one
// stream, with its length (the file's size or the sum of the parts).
io::Result<OpenedInput> open_input(const std::filesystem::path& path);

// The first bytes of a stream, at most 512; a read error ends it quietly.
std::vector<std::uint8_t> read_head(io::Reader& r);

}  // namespace pz::format
