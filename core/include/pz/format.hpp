// Archive formats and format detection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "pz/io.hpp"
#include "pz/job.hpp"

namespace pz {

// The order is fixed: each compressed-tar value pairs with the single-stream
// value four places after it.
enum class ArchiveFormat {
  Zip,
  SevenZ,
  Rar,
  Tar,
  TarGz,
  TarXz,
  TarZst,
  TarBz2,
  Gz,
  Xz,
  Zst,
  Bz2,
};

inline constexpr std::array<ArchiveFormat, 12> kAllFormats = {
    ArchiveFormat::Zip,    ArchiveFormat::SevenZ, ArchiveFormat::Rar, ArchiveFormat::Tar,
    ArchiveFormat::TarGz,  ArchiveFormat::TarXz,  ArchiveFormat::TarZst, ArchiveFormat::TarBz2,
    ArchiveFormat::Gz,     ArchiveFormat::Xz,     ArchiveFormat::Zst, ArchiveFormat::Bz2,
};

// "zip", "7z", "rar", "tar", "tar-gz", ... as they travel in JSON.
std::string_view format_name(ArchiveFormat f);
// "zip", "7z", "rar", "tar", "tar.gz", ... without the leading dot.
std::string_view format_extension(ArchiveFormat f);
std::optional<ArchiveFormat> format_from_name(std::string_view name);
// Gz, Xz, Zst, Bz2.
bool is_single_stream(ArchiveFormat f);
// TarGz, TarXz, TarZst, TarBz2.
bool is_compressed_tar(ArchiveFormat f);
// Tar and the compressed tars.
bool is_tar_family(ArchiveFormat f);

}  // namespace pz

namespace pz::format {

// Which format `path` holds, or none. Only input/output errors are reported;
// once `job` is cancelled, reading ends with the cancellation error.
io::Result<std::optional<ArchiveFormat>> detect(const std::filesystem::path& path, const Job& job);
io::Result<std::optional<ArchiveFormat>> detect(const std::filesystem::path& path);

}  // namespace pz::format
