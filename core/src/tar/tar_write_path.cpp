// Writing the tar family and the single-file formats over a stream encoder.
#include "tar/tar_write_path.hpp"

#include <sys/stat.h>

#include "codec/encoders.hpp"
#include "tar/tar_writer.hpp"
#include "write/stream_archives.hpp"

namespace pz::tar {

namespace fs = std::filesystem;

namespace {

// An input file, counted and cancellable. It is read in large pieces (the
// tar writer's, or the copy's below), so it needs no read buffer of its own.
CoreResult<Counting> open_counted(const fs::path& path, const JobRef& job) {
  // A failed open reaches the caller as a CoreError built from the I/O error, so a missing or
  // unreadable input stops the whole archive.
  auto file = io::File::open_read(path);
  if (!file) return fail(CoreError::from_io(file.error()));
  return Counting(std::make_unique<io::File>(std::move(*file)), job);
}

// The header's mode, ids, time and type come from ::stat of the item's path, which reports the
// target of a symbolic link rather than the link itself.
CoreStatus append_item(TarWriter& tar, const Item& item, const JobRef& job) {
  struct stat st;
  if (::stat(item.path.c_str(), &st) != 0) return fail(CoreError::from_io(io::Error::last_os_error()));
  GnuHeader header = GnuHeader::from_metadata(st);
  if (item.is_dir) {
    if (auto ok = tar.append_folder(header, item.name); !ok) return fail(CoreError::from_io(ok.error()));
    return {};
  }
  // The size is the one the input walk recorded, not st.st_size; append_file then demands exactly
  // this many bytes, so a file that shrank since the walk fails.
  header.set_size(item.size);
  if (!S_ISREG(st.st_mode) && item.size == 0) {
    // A named pipe or device given as an input: nothing to store, and
    // opening a pipe would wait for a writer that may never come.
    io::MemReader nothing({});
    if (auto ok = tar.append_file(header, item.name, nothing); !ok) return fail(CoreError::from_io(ok.error()));
    return {};
  }
  auto input = open_counted(item.path, job);
  if (!input) return fail(input.error());
  if (auto ok = tar.append_file(header, item.name, *input); !ok) return fail(CoreError::from_io(ok.error()));
  return {};
}

}  // namespace

// The level is clamped once and each codec gets its own form of it: gzip, xz and bzip2 take the
// clamped 1..9, while zstd takes the mapped level, e.g. a raw 0 becomes 1 and then zstd 1, and 12
// becomes 9 and then zstd 19.
CoreResult<std::unique_ptr<StreamEncoder>> open_stream_encoder(io::WriterBox writer, ArchiveFormat format,
                                                               std::uint32_t level, std::uint32_t threads,
                                                               const JobRef& job) {
  const std::uint32_t c = write::clamped_level(level);
  io::Result<std::unique_ptr<StreamEncoder>> encoder;
  switch (format) {
    // Tar returns before the level or thread count is used at all.
    case ArchiveFormat::Tar: return codec::passthrough_encoder(std::move(writer));
    case ArchiveFormat::TarGz:
    case ArchiveFormat::Gz:
      encoder = codec::gzip_encoder(std::move(writer), static_cast<int>(c), write::requested_threads(threads));
      break;
    case ArchiveFormat::TarXz:
    case ArchiveFormat::Xz:
      encoder = codec::xz_encoder(std::move(writer), c, write::requested_threads(threads), job);
      break;
    case ArchiveFormat::TarZst:
    case ArchiveFormat::Zst:
      encoder = codec::zstd_encoder(std::move(writer), write::zstd_level(c), write::requested_threads(threads), c >= 7,
                                    job);
      break;
    case ArchiveFormat::TarBz2:
    case ArchiveFormat::Bz2: encoder = codec::bzip2_encoder(std::move(writer), static_cast<int>(c), 30); break;
    // Any format that is not a tar or a single-file stream ends here.
    default: return fail(CoreError::unsupported());
  }
  if (!encoder) return fail(CoreError::from_io(encoder.error()));
  return std::move(*encoder);
}

CoreStatus write_tar_family(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                            const JobRef& job) {
  // The encoder owns the output writer and the TarWriter below only borrows the encoder, so the
  // encoder must stay alive until the final finish.
  auto encoder = open_stream_encoder(std::move(output), options.format, options.level, options.threads, job);
  if (!encoder) return fail(encoder.error());
  TarWriter tar(**encoder);
  for (const Item& item : items) {
    // Cancellation is checked between items; inside an item the counted input and the encoder
    // check it on their own.
    if (job->is_cancelled()) return fail(CoreError::cancelled());
    job->set_current(item.name);
    if (auto ok = append_item(tar, item, job); !ok) return ok;
  }
  // The tar's two end blocks must pass through the encoder before the encoder's finish, or they
  // would never reach the compressed stream.
  if (auto ok = tar.finish(); !ok) return fail(CoreError::from_io(ok.error()));
  return (*encoder)->finish();
}

CoreStatus write_single_stream(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                               const JobRef& job) {
  // The same single-file rule compress applies, kept here for callers that reach this writer
  // without going through compress.
  if (items.size() != 1 || items.front().is_dir)
    return fail(CoreError::other("This format holds a single file. Use a .tar version for folders or several files."));
  const Item& item = items.front();
  job->set_current(item.name);
  auto encoder = open_stream_encoder(std::move(output), options.format, options.level, options.threads, job);
  if (!encoder) return fail(encoder.error());
  auto input = open_counted(item.path, job);
  if (!input) return fail(input.error());
  std::vector<std::uint8_t> piece(write::kCopyPiece);
  // Unlike the tar path, the copy runs until the input ends, so the stream holds whatever the file
  // has at that moment and no size check is made.
  if (auto copied = io::copy_with(*input, **encoder, piece); !copied) return fail(CoreError::from_io(copied.error()));
  return (*encoder)->finish();
}

}  // namespace pz::tar
