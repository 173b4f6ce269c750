// Opening an archive's input: a file or a split set read as one stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "format_descriptor.hpp"
#include "io.hpp"
#include "pz/format.hpp"

namespace pz::format {

struct OpenedInput {
  io::ReadSeekBox input;
  std::uint64_t len = 0;
  bool split_set = false;  // the parts of a split set, joined
};

// A plain file, or the parts of the split set that `path` names read as one
// stream, with its length (the file's size or the sum of the parts). The one
// place where the engine opens an archive.
io::Result<OpenedInput> open_input(const std::filesystem::path& path);

// The first bytes of a stream, at most 512; a read error ends it quietly.
std::vector<std::uint8_t> read_head(io::Reader& r);

// An input opened and recognized: detection hands it, and what the format
// worked out on the way, to the operation, which opens nothing again.
struct DetectedInput {
  const FormatDescriptor* descriptor = nullptr;
  ArchiveFormat format = ArchiveFormat::Zip;
  OpenedInput opened;  // at its start
  std::unique_ptr<ProbeFindings> findings;
};

// The same detection, keeping the opened input; none when no format knows it.
io::Result<std::optional<DetectedInput>> open_detected(const std::filesystem::path& path, const Job& job);

}  // namespace pz::format
