// Writing archives: the compression driver, the archive writers and the
// archive name suggestion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "format.hpp"
#include "io.hpp"
#include "job.hpp"

namespace pz {

// Field order is the declared order the back end reads.
struct CompressOptions {
  ArchiveFormat format = ArchiveFormat::Zip;
  std::uint32_t level = 5;
  std::optional<std::string> password;
  bool encrypt_names = false;
  bool zip_zstd = false;
  std::uint32_t threads = 0;
  std::optional<std::uint32_t> solid_block_mb;
};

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

// `threads` when not 0, else the processors online, else 4.
std::uint32_t requested_threads(std::uint32_t threads);
// 1 for 0, the level for 1..9, 9 above.
std::uint32_t clamped_level(std::uint32_t level);
// The Zstandard level used for a (raw or clamped) level.
int zstd_level(std::uint32_t level);

CoreStatus compress(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                    const CompressOptions& options, const JobRef& job);
CoreStatus write_archive(const std::filesystem::path& partial_path, const CompressOptions& options,
                         const std::vector<Item>& items, const JobRef& job);
// With a job, multi-threaded encoders keep its progress to what they have
// compressed and stop on its cancel while their threads work.
CoreResult<std::unique_ptr<StreamEncoder>> open_stream_encoder(io::WriterBox writer, ArchiveFormat format,
                                                               std::uint32_t level, std::uint32_t threads,
                                                               const JobRef& job = nullptr);
std::filesystem::path suggest_name(const std::vector<std::filesystem::path>& inputs, ArchiveFormat format);

}  // namespace pz::write
