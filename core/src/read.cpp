#include "read.hpp"

#include <algorithm>

#include "codec/decoders.hpp"
#include "rar/rar_paths.hpp"
#include "read/destination.hpp"
#include "read_ahead.hpp"
#include "read/stream_paths.hpp"
#include "sevenz/sevenz_paths.hpp"
#include "tar/tar_paths.hpp"
#include "zip/zip_paths.hpp"

namespace pz::read {

namespace {

// What extraction decodes ahead of the files it writes: 4 pieces of 128 KiB.
// Larger pieces measured no faster and cost their size in peak memory.
constexpr std::size_t kReadAheadPiece = 128 * 1024, kReadAheadPieces = 4;

}  // namespace

void normalize_name(std::string& name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
}

std::string normalized_name(std::string_view name) {
  std::string out(name);
  normalize_name(out);
  return out;
}

CoreResult<io::ReaderBox> open_stream_decoder(ArchiveFormat format, io::ReaderBox input) {
  switch (format) {
    case ArchiveFormat::Tar: return input;
    case ArchiveFormat::TarGz:
    case ArchiveFormat::Gz: return codec::gzip_decoder(std::move(input));
    case ArchiveFormat::TarXz:
    case ArchiveFormat::Xz: return codec::xz_decoder(std::move(input));
    case ArchiveFormat::TarZst:
    case ArchiveFormat::Zst: {
      auto d = codec::zstd_decoder(std::move(input));
      if (!d) return fail(CoreError::from_io(d.error()));
      return std::move(*d);
    }
    case ArchiveFormat::TarBz2:
    case ArchiveFormat::Bz2: return codec::bzip2_decoder(std::move(input));
    case ArchiveFormat::Zip:
    case ArchiveFormat::SevenZ:
    case ArchiveFormat::Rar: break;
  }
  return fail(CoreError::unsupported());
}

}  // namespace pz::read

namespace pz::read {

namespace fs = std::filesystem;

namespace {

CoreResult<ArchiveFormat> detect_format(const fs::path& path, const Job& job) {
  auto detected = format::detect(path, job);
  if (!detected) return fail(CoreError::from_io(detected.error()));
  if (!*detected) return fail(CoreError::unsupported());
  return **detected;
}

CoreResult<format::OpenedInput> open(const fs::path& path) {
  auto opened = format::open_input(path);
  if (!opened) return fail(CoreError::from_io(opened.error()));
  return std::move(*opened);
}

// The opened input wrapped in the job's counting reader, `total` set.
struct CountedInput {
  std::unique_ptr<Counting> input;
  std::uint64_t len = 0;
};

CoreResult<CountedInput> open_counted(const fs::path& path, const JobRef& job) {
  auto opened = open(path);
  if (!opened) return fail(opened.error());
  job->set_total(opened->len);
  return CountedInput{std::make_unique<Counting>(std::move(opened->input), job), opened->len};
}

// The input of a listing or a preview read, its reads checked against the job.
struct CheckedInput {
  std::unique_ptr<Cancellable> input;
  std::uint64_t len = 0;
};

CoreResult<CheckedInput> open_checked(const fs::path& path, const Job& job) {
  auto opened = open(path);
  if (!opened) return fail(opened.error());
  return CheckedInput{std::make_unique<Cancellable>(std::move(opened->input), job), opened->len};
}

// The decoded stream of a tar or single-stream format, its reads checked
// against the job too: a little input may decode to a great deal.
CoreResult<std::unique_ptr<Cancellable>> open_checked_decoder(ArchiveFormat format, io::ReaderBox input,
                                                              const Job& job) {
  auto decoded = open_stream_decoder(format, std::move(input));
  if (!decoded) return fail(decoded.error());
  return std::make_unique<Cancellable>(std::move(*decoded), job);
}

}  // namespace

CoreResult<Listing> list(const fs::path& path, const std::optional<std::string>& password, const JobRef& job) {
  auto format = detect_format(path, *job);
  if (!format) return fail(format.error());
  if (job->is_cancelled()) return fail(CoreError::cancelled());
  auto opened = open_checked(path, *job);
  if (!opened) return fail(opened.error());

  Listing listing;
  switch (*format) {
    case ArchiveFormat::Zip: {
      auto zip = zip::list_entries(*opened->input, opened->len, *job);
      if (!zip) return fail(zip.error());
      listing = std::move(*zip);
      break;
    }
    case ArchiveFormat::SevenZ: {
      auto sevenz = sevenz::list_entries(*opened->input, opened->len, password);
      if (!sevenz) return fail(sevenz.error());
      listing = std::move(*sevenz);
      break;
    }
    case ArchiveFormat::Rar: {
      opened->input.reset();  // the library opens the archive by its path
      auto rar = rar::list_entries(path, effective_password(password), *job);
      if (!rar) return fail(rar.error());
      listing = std::move(*rar);
      break;
    }
    case ArchiveFormat::Tar: {
      tar::TarReader reader(*opened->input, *opened->input, opened->len);
      auto entries = tar::list_entries(reader);
      if (!entries) return fail(entries.error());
      listing.entries = std::move(*entries);
      break;
    }
    case ArchiveFormat::TarGz:
    case ArchiveFormat::TarXz:
    case ArchiveFormat::TarZst:
    case ArchiveFormat::TarBz2: {
      auto decoded = open_checked_decoder(*format, std::move(opened->input), *job);
      if (!decoded) return fail(decoded.error());
      tar::TarReader reader(**decoded);
      auto entries = tar::list_entries(reader);
      if (!entries) return fail(entries.error());
      listing.entries = std::move(*entries);
      break;
    }
    case ArchiveFormat::Gz:
    case ArchiveFormat::Xz:
    case ArchiveFormat::Zst:
    case ArchiveFormat::Bz2: {
      auto entry = list_stream_entry(*format, path, *opened->input, opened->len);
      if (!entry) return fail(entry.error());
      listing.entries.push_back(std::move(*entry));
      break;
    }
  }
  listing.format = *format;
  listing.archive_size = opened->len;
  listing.encrypted = false;
  for (const auto& e : listing.entries) listing.encrypted = listing.encrypted || e.encrypted;
  return listing;
}

CoreResult<TestReport> test(const fs::path& path, const std::optional<std::string>& password, const JobRef& job) {
  const auto pw = effective_password(password);
  auto format = detect_format(path, *job);
  if (!format) return fail(format.error());
  auto counted = open_counted(path, job);
  if (!counted) return fail(counted.error());

  if (*format == ArchiveFormat::Zip) return zip::test_archive(*counted->input, counted->len, pw, job);
  if (*format == ArchiveFormat::Rar) {
    counted->input.reset();  // the library reads the archive itself
    return rar::test_archive(path, pw, job);
  }
  if (*format == ArchiveFormat::SevenZ) return sevenz::test_archive(*counted->input, counted->len, pw, job);
  auto decoded = open_stream_decoder(*format, std::move(counted->input));
  if (!decoded) return fail(decoded.error());
  if (is_tar_family(*format)) return tar::test_archive(**decoded, *job);
  return test_stream(path, **decoded);
}

CoreResult<std::vector<Failure>> extract(const fs::path& path, const fs::path& dest, const ExtractOptions& options,
                                         const JobRef& job) {
  auto format = detect_format(path, *job);
  if (!format) return fail(format.error());
  const Selection selection = make_selection(options.only);
  auto destination = Destination::open(dest);
  if (!destination) return fail(CoreError::from_io(destination.error()));
  auto counted = open_counted(path, job);
  if (!counted) return fail(counted.error());

  if (*format == ArchiveFormat::Zip)
    return zip::extract_archive(*counted->input, counted->len, *destination, selection, options, job);
  if (*format == ArchiveFormat::Rar) {
    counted->input.reset();  // the library reads the archive itself
    return rar::extract_archive(path, *destination, selection, options, job);
  }
  if (*format == ArchiveFormat::SevenZ)
    return sevenz::extract_archive(*counted->input, counted->len, *destination, selection, options, job);
  auto decoded = open_stream_decoder(*format, std::move(counted->input));
  if (!decoded) return fail(decoded.error());
  // Decoding runs a few pieces ahead of the writing of files.
  if (*format != ArchiveFormat::Tar)
    *decoded = std::make_unique<ReadAhead>(std::move(*decoded), kReadAheadPiece, kReadAheadPieces);
  if (is_tar_family(*format)) return tar::extract_archive(**decoded, *destination, selection, options, *job);
  return extract_stream(path, **decoded, *destination, options, *job);
}

CoreResult<std::vector<std::uint8_t>> read_entry(const fs::path& path, const std::string& entry,
                                                 const std::optional<std::string>& password, std::uint64_t max_bytes,
                                                 const JobRef& job) {
  const auto pw = effective_password(password);
  auto format = detect_format(path, *job);
  if (!format) return fail(format.error());
  if (job->is_cancelled()) return fail(CoreError::cancelled());
  const std::string wanted = normalized_name(entry);
  auto opened = open_checked(path, *job);
  if (!opened) return fail(opened.error());

  if (*format == ArchiveFormat::Zip)
    return zip::read_entry(*opened->input, opened->len, entry, pw, max_bytes, *job);
  if (*format == ArchiveFormat::Rar) {
    opened->input.reset();  // the library reads the archive itself
    return rar::read_entry(path, wanted, pw, max_bytes, *job);
  }
  if (*format == ArchiveFormat::SevenZ)
    return sevenz::read_entry(*opened->input, opened->len, entry, pw, max_bytes, *job);
  if (*format == ArchiveFormat::Tar) {
    // A plain tar is searched by seeking over the data of other members.
    tar::TarReader reader(*opened->input, *opened->input, opened->len);
    return tar::read_entry(reader, wanted, max_bytes);
  }
  auto decoded = open_checked_decoder(*format, std::move(opened->input), *job);
  if (!decoded) return fail(decoded.error());
  if (is_tar_family(*format)) {
    tar::TarReader reader(**decoded);
    return tar::read_entry(reader, wanted, max_bytes);
  }
  return read_stream(**decoded, max_bytes);
}

}  // namespace pz::read
