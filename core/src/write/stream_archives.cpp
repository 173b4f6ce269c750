#include "write/stream_archives.hpp"

#include <sys/stat.h>

#include "tar/tar_writer.hpp"

namespace pz::write {

namespace fs = std::filesystem;

namespace {

// An input file, counted and cancellable. It is read in large pieces (the
// tar writer's, or the copy's below), so it needs no read buffer of its own.
CoreResult<Counting> open_counted(const fs::path& path, const JobRef& job) {
  auto file = io::File::open_read(path);
  if (!file) return fail(CoreError::from_io(file.error()));
  return Counting(std::make_unique<io::File>(std::move(*file)), job);
}

CoreStatus append_item(tar::TarWriter& tar, const Item& item, const JobRef& job) {
  struct stat st;
  if (::stat(item.path.c_str(), &st) != 0) return fail(CoreError::from_io(io::Error::last_os_error()));
  tar::GnuHeader header = tar::GnuHeader::from_metadata(st);
  if (item.is_dir) {
    if (auto ok = tar.append_folder(header, item.name); !ok) return fail(CoreError::from_io(ok.error()));
    return {};
  }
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

CoreResult<io::WriterBox> create_buffered_output(const fs::path& path) {
  auto file = io::File::create(path);
  if (!file) return fail(CoreError::from_io(file.error()));
  return io::WriterBox(std::make_unique<io::BufWriter>(std::make_unique<io::File>(std::move(*file)), kFileBufferSize));
}

CoreStatus write_tar_family(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                            const JobRef& job) {
  auto encoder = open_stream_encoder(std::move(output), options.format, options.level, options.threads, job);
  if (!encoder) return fail(encoder.error());
  tar::TarWriter tar(**encoder);
  for (const Item& item : items) {
    if (job->is_cancelled()) return fail(CoreError::cancelled());
    job->set_current(item.name);
    if (auto ok = append_item(tar, item, job); !ok) return ok;
  }
  if (auto ok = tar.finish(); !ok) return fail(CoreError::from_io(ok.error()));
  return (*encoder)->finish();
}

CoreStatus write_single_stream(io::WriterBox output, const CompressOptions& options, const std::vector<Item>& items,
                               const JobRef& job) {
  if (items.size() != 1 || items.front().is_dir)
    return fail(CoreError::other("This format holds a single file. Use a .tar version for folders or several files."));
  const Item& item = items.front();
  job->set_current(item.name);
  auto encoder = open_stream_encoder(std::move(output), options.format, options.level, options.threads, job);
  if (!encoder) return fail(encoder.error());
  auto input = open_counted(item.path, job);
  if (!input) return fail(input.error());
  std::vector<std::uint8_t> piece(kCopyPiece);
  if (auto copied = io::copy_with(*input, **encoder, piece); !copied) return fail(CoreError::from_io(copied.error()));
  return (*encoder)->finish();
}

}  // namespace pz::write
