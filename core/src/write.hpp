// The parts of writing archives that the writers share: the items to store,
// levels and the archive writers' entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec/stream_encoder.hpp"
#include "io.hpp"
#include "job.hpp"
#include "pz/error.hpp"
#include "pz/format.hpp"
#include "pz/write.hpp"

namespace pz {

// One thing to store, made by the input walk.
struct Item {
  std::string name;  // "/"-separated, relative to the input's parent folder
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool is_dir = false;
};

}  // namespace pz

namespace pz::write {

// 1 for 0, the level for 1..9, 9 above.
std::uint32_t clamped_level(std::uint32_t level);
// The Zstandard level used for a (raw or clamped) level.
int zstd_level(std::uint32_t level);

// Writes the archive of `items` into `output`, a new empty file.
CoreStatus write_archive(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                         const JobRef& job);

}  // namespace pz::write
