// Writing archives: compression of files and folders into a new archive,
// and the archive name suggestion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pz/error.hpp"
#include "pz/format.hpp"
#include "pz/job.hpp"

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

}  // namespace pz

namespace pz::write {

// `threads` when not 0, else the processors online, else 4.
std::uint32_t requested_threads(std::uint32_t threads);

// What becomes of a file that stands at the destination when the archive is
// complete (it may have come after the compression started).
enum class AtDestination {
  // It stays: the archive takes the first free numbered name beside it.
  Keep,
  // It is replaced: the user confirmed replacing it.
  Replace,
};

// Writes the archive of `inputs` and answers the path it was stored under:
// `output`, or with AtDestination::Keep a numbered name beside it when
// `output` was taken (backup.zip -> backup (2).zip).
CoreResult<std::filesystem::path> compress(const std::vector<std::filesystem::path>& inputs,
                                           const std::filesystem::path& output, const CompressOptions& options,
                                           const JobRef& job, AtDestination existing = AtDestination::Keep);
std::filesystem::path suggest_name(const std::vector<std::filesystem::path>& inputs, ArchiveFormat format);

}  // namespace pz::write
