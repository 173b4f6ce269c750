// Compressing a list of items into a 7z archive: folders first as entries
// without data, then the files in solid blocks.
#pragma once

#include <filesystem>
#include <vector>

#include "pz/error.hpp"
#include "job.hpp"
#include "sevenz/writer.hpp"
#include "write.hpp"

namespace pz::sevenz {

// Writes the 7z archive of `items` into `output`.
CoreStatus write_archive(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                         const JobRef& job);

}  // namespace pz::sevenz

namespace pz::write {

// One solid block of files: each read lazily through a reader that checks
// the job's cancel flag (the writer's encoders count the bytes as they
// compress them), the block's first name as the current item.
CoreStatus write_sevenz_entries(const JobRef& job, std::span<const Item* const> block, sevenz::SevenZWriter& writer);

}  // namespace pz::write
