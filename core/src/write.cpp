// The archive writers' entry points: the requested thread count, the level
// rules, the stream encoders by format and the dispatch by format.
#include "write.hpp"

#include <unistd.h>

#include "codec/encoders.hpp"
#include "sevenz/write_path.hpp"
#include "write/stream_archives.hpp"
#include "zip/zip_paths.hpp"

namespace pz::write {

int zstd_level(std::uint32_t level) {
  static constexpr int kZstdLevels[] = {1, 2, 3, 5, 7, 10, 14, 17, 19};
  return kZstdLevels[clamped_level(level) - 1];
}

std::uint32_t requested_threads(std::uint32_t threads) {
  if (threads != 0) return threads;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 4;
}

std::uint32_t clamped_level(std::uint32_t level) { return level == 0 ? 1 : level > 9 ? 9 : level; }

CoreResult<std::unique_ptr<StreamEncoder>> open_stream_encoder(io::WriterBox writer, ArchiveFormat format,
                                                               std::uint32_t level, std::uint32_t threads,
                                                               const JobRef& job) {
  const std::uint32_t c = clamped_level(level);
  io::Result<std::unique_ptr<StreamEncoder>> encoder;
  switch (format) {
    case ArchiveFormat::Tar: return codec::passthrough_encoder(std::move(writer));
    case ArchiveFormat::TarGz:
    case ArchiveFormat::Gz:
      encoder = codec::gzip_encoder(std::move(writer), static_cast<int>(c), requested_threads(threads));
      break;
    case ArchiveFormat::TarXz:
    case ArchiveFormat::Xz: encoder = codec::xz_encoder(std::move(writer), c, requested_threads(threads), job); break;
    case ArchiveFormat::TarZst:
    case ArchiveFormat::Zst:
      encoder = codec::zstd_encoder(std::move(writer), zstd_level(c), requested_threads(threads), c >= 7, job);
      break;
    case ArchiveFormat::TarBz2:
    case ArchiveFormat::Bz2: encoder = codec::bzip2_encoder(std::move(writer), static_cast<int>(c), 30); break;
    default: return fail(CoreError::unsupported());
  }
  if (!encoder) return fail(CoreError::from_io(encoder.error()));
  return std::move(*encoder);
}

CoreStatus write_archive(const std::filesystem::path& partial_path, const CompressOptions& options,
                         const std::vector<Item>& items, const JobRef& job) {
  switch (options.format) {
    case ArchiveFormat::Zip: return zip::write_archive(partial_path, options, items, job);
    case ArchiveFormat::SevenZ: return sevenz::write_archive(partial_path, options, items, job);
    case ArchiveFormat::Rar:
      return fail(CoreError::other("RAR can be opened but not created (the format is proprietary)"));
    default: break;
  }
  auto output = create_buffered_output(partial_path);
  if (!output) return fail(output.error());
  if (is_tar_family(options.format)) return write_tar_family(std::move(*output), options, items, job);
  return write_single_stream(std::move(*output), options, items, job);
}

}  // namespace pz::write
