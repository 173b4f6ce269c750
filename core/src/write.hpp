// The parts of writing archives that the writers share: the items to store,
// levels, the archive writers' entry and the stream encoders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// A stream encoder that owns the writer below it. finish() ends the
// compressed stream and flushes down to the file.
class StreamEncoder : public io::Writer {
 public:
  virtual CoreStatus finish() = 0;
};

}  // namespace pz

namespace pz::write {

// 1 for 0, the level for 1..9, 9 above.
std::uint32_t clamped_level(std::uint32_t level);
// The Zstandard level used for a (raw or clamped) level.
int zstd_level(std::uint32_t level);

CoreStatus write_archive(const std::filesystem::path& partial_path, const CompressOptions& options,
                         const std::vector<Item>& items, const JobRef& job);
// With a job, multi-threaded encoders keep its progress to what they have
// compressed and stop on its cancel while their threads work.
CoreResult<std::unique_ptr<StreamEncoder>> open_stream_encoder(io::WriterBox writer, ArchiveFormat format,
                                                               std::uint32_t level, std::uint32_t threads,
                                                               const JobRef& job = nullptr);

}  // namespace pz::write
