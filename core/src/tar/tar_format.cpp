/*
 * Recognizes plain tar, compressed tar and single-stream archives from their first bytes, their
 * names and, where needed, the first bytes they decode to. It then routes listing, testing,
 * extraction, the preview and writing to the tar walkers or to the single-stream paths. Compressed
 * input is decoded through `open_stream_decoder`. Listing and the preview wrap the decoder in
 * `Cancellable`, and extraction wraps it in `ReadAhead`. A plain tar is read directly, with
 * seeking over member data where it lists or previews.
 */
#include "tar/tar_format.hpp"

#include <algorithm>
#include <cstring>

#include "codec/decoders.hpp"
#include "format.hpp"
#include "read.hpp"
#include "read/destination.hpp"
#include "read_ahead.hpp"
#include "tar/stream_paths.hpp"
#include "tar/tar_header.hpp"
#include "tar/tar_paths.hpp"
#include "tar/tar_reader.hpp"
#include "tar/tar_write_path.hpp"
#include "write/stream_archives.hpp"

namespace pz::tar {

namespace {

// What extraction decodes ahead of the files it writes: 4 pieces of 128 KiB.
// Larger pieces measured no faster and cost their size in peak memory.
constexpr std::size_t kReadAheadPiece = 128 * 1024, kReadAheadPieces = 4;

// An input shorter than the magic never matches.
bool starts_with(std::span<const std::uint8_t> h, std::initializer_list<std::uint8_t> magic) {
  return h.size() >= magic.size() && std::equal(magic.begin(), magic.end(), h.begin());
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A tar header first: the "ustar" magic, or (for the old formats that have
// none) a full first block whose checksum is right.
bool starts_as_tar(std::span<const std::uint8_t> h) {
  // "ustar" starts at offset 257, so the head needs 257 + 5 = 262 bytes for this check.
  if (h.size() >= 262 && std::memcmp(h.data() + 257, "ustar", 5) == 0) return true;
  if (h.size() < kHeaderBlock) return false;
  HeaderBlock block;
  // Only the first 512 bytes form the header block; anything after them is ignored.
  std::copy_n(h.begin(), block.size(), block.begin());
  return header_checksum_matches(block);
}

// A Zstandard frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F),
// which the decoder passes over.
bool starts_as_zstd(std::span<const std::uint8_t> h) {
  if (starts_with(h, {0x28, 0xB5, 0x2F, 0xFD})) return true;
  // The masked first byte takes any value from 0x50 to 0x5F, and the next three bytes are the
  // fixed little-endian high bytes of a skippable frame's magic.
  return h.size() >= 4 && (h[0] & 0xF0) == 0x50 && h[1] == 0x2A && h[2] == 0x4D && h[3] == 0x18;
}

// An empty tar: nothing but zero blocks (up to a size worth reading whole).
constexpr std::uint64_t kLargestEmptyTar = 1 << 20;

// The decoded stream of a tar or single-stream format, its reads checked
// against the job too: a little input may decode to a great deal.
CoreResult<std::unique_ptr<Cancellable>> open_checked_decoder(ArchiveFormat format, io::ReadSeek& input,
                                                              const Job& job) {
  // The decoder reads from the caller's input without taking it over. The result is then wrapped
  // so that each read also checks the job.
  auto decoded = open_stream_decoder(format, std::make_unique<io::BorrowedReader>(input));
  if (!decoded) return fail(decoded.error());
  return std::make_unique<Cancellable>(std::move(*decoded), job);
}

}  // namespace

CoreResult<io::ReaderBox> open_stream_decoder(ArchiveFormat format, io::ReaderBox input) {
  switch (format) {
    // A plain tar has nothing to decode, so the input is handed back unchanged.
    case ArchiveFormat::Tar: return input;
    case ArchiveFormat::TarGz:
    case ArchiveFormat::Gz: return codec::gzip_decoder(std::move(input));
    case ArchiveFormat::TarXz:
    case ArchiveFormat::Xz: return codec::xz_decoder(std::move(input));
    case ArchiveFormat::TarZst:
    case ArchiveFormat::Zst: {
      auto d = codec::zstd_decoder(std::move(input));
      // The zstd decoder's failure comes back as an io error and is turned into a CoreError here.
      if (!d) return fail(CoreError::from_io(d.error()));
      return std::move(*d);
    }
    case ArchiveFormat::TarBz2:
    case ArchiveFormat::Bz2: return codec::bzip2_decoder(std::move(input));
    case ArchiveFormat::Zip:
    case ArchiveFormat::SevenZ:
    case ArchiveFormat::Rar: break;
  }
  // Zip, 7z and RAR are not stream formats, so they fall through to Unsupported.
  return fail(CoreError::unsupported());
}

bool TarFormat::handles(ArchiveFormat format) const { return is_tar_family(format) || is_single_stream(format); }

io::Result<std::optional<Recognized>> TarFormat::probe(const ProbeInput& in) const {
  const auto& head = in.head;
  // The raw head is tried as a tar first, before any compression magic.
  if (starts_as_tar(head)) return Recognized{ArchiveFormat::Tar, nullptr};
  std::optional<ArchiveFormat> stream;
  if (starts_with(head, {0x1F, 0x8B}))
    stream = ArchiveFormat::Gz;
  else if (starts_with(head, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}))
    stream = ArchiveFormat::Xz;
  else if (starts_as_zstd(head))
    stream = ArchiveFormat::Zst;
  else if (starts_with(head, {'B', 'Z', 'h'}))
    stream = ArchiveFormat::Bz2;
  // Without tar or compression magic the input is not recognized by this descriptor.
  if (!stream) return std::nullopt;

  // The input is put back at its start before the name decides or a decoder reads from it.
  auto back = in.input.seek(io::SeekFrom::start(0));
  if (!back) return io::fail(back.error());
  // This relies on each single-stream format sitting exactly four places after its tar pairing in
  // `ArchiveFormat`.
  const auto paired_tar = static_cast<ArchiveFormat>(static_cast<int>(*stream) - 4);
  const std::string_view name = in.lower_name;
  // "backup.tar.gz" or "site.tgz" is taken as a tar without decoding anything.
  const bool tar_hint = name.find(".tar.") != std::string_view::npos || ends_with(name, ".tgz") ||
                        ends_with(name, ".txz") || ends_with(name, ".tbz2") || ends_with(name, ".tzst");
  if (tar_hint) return Recognized{paired_tar, nullptr};
  auto decoder = open_stream_decoder(*stream, std::make_unique<io::BorrowedReader>(in.input));
  std::vector<std::uint8_t> inner_head;
  // If the decoder cannot be opened, `inner_head` stays empty and the input counts as a single
  // stream.
  if (decoder) inner_head = format::read_head(**decoder);
  return Recognized{starts_as_tar(inner_head) ? paired_tar : *stream, nullptr};
}

io::Result<std::optional<Recognized>> TarFormat::probe_further(const ProbeInput& in) const {
  const auto& head = in.head;
  // Only a nonzero whole number of 512-byte blocks up to 1 MiB qualifies. For example, 10240 bytes
  // (20 blocks) passes, while 1000 bytes does not.
  if (in.len == 0 || in.len % kHeaderBlock != 0 || in.len > kLargestEmptyTar) return std::nullopt;
  if (std::any_of(head.begin(), head.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  // The head is already known to be all zeros, so reading resumes just after it.
  if (auto at = in.input.seek(io::SeekFrom::start(head.size())); !at) return io::fail(at.error());
  std::vector<std::uint8_t> rest;
  if (auto r = io::read_to_end(in.input, rest); !r) return io::fail(r.error());
  if (!std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return Recognized{ArchiveFormat::Tar, nullptr};
}

CoreResult<Listing> TarFormat::list(const ArchiveSource& source, const std::optional<std::string>&, Job& job) const {
  Listing listing;
  if (is_single_stream(source.format)) {
    auto entry = list_stream_entry(source.format, source.path, *source.input, source.len);
    if (!entry) return fail(entry.error());
    listing.entries.push_back(std::move(*entry));
    return listing;
  }
  CoreResult<std::vector<Entry>> entries;
  if (source.format == ArchiveFormat::Tar) {
    // The input serves both as the reader and as the seeker, so a plain tar's member data can be
    // passed over by seeking.
    TarReader reader(*source.input, *source.input, source.len);
    entries = list_entries(reader);
  } else {
    auto decoded = open_checked_decoder(source.format, *source.input, job);
    if (!decoded) return fail(decoded.error());
    TarReader reader(**decoded);
    entries = list_entries(reader);
  }
  if (!entries) return fail(entries.error());
  listing.entries = std::move(*entries);
  return listing;
}

CoreResult<TestReport> TarFormat::test(const ArchiveSource& source, const std::optional<std::string>&,
                                       const JobRef& job) const {
  auto decoded = open_stream_decoder(source.format, std::make_unique<io::BorrowedReader>(*source.input));
  if (!decoded) return fail(decoded.error());
  // A compressed or plain tar is walked member by member, while a single stream is read to its end
  // as one entry.
  if (is_tar_family(source.format)) return test_archive(**decoded, *job);
  return test_stream(source.path, **decoded);
}

CoreResult<std::vector<Failure>> TarFormat::extract(const ArchiveSource& source, read::Destination& dest,
                                                    const Selection& selection, const ExtractOptions& options,
                                                    const JobRef& job) const {
  auto decoded = open_stream_decoder(source.format, std::make_unique<io::BorrowedReader>(*source.input));
  if (!decoded) return fail(decoded.error());
  // Decoding runs a few pieces ahead of the writing of files.
  if (source.format != ArchiveFormat::Tar)
    *decoded = std::make_unique<ReadAhead>(std::move(*decoded), kReadAheadPiece, kReadAheadPieces);
  // The tar walker and the single-stream path both read from the same, possibly read-ahead,
  // decoder.
  if (is_tar_family(source.format)) return extract_archive(**decoded, dest, selection, options, *job);
  return extract_stream(source.path, **decoded, dest, options, *job);
}

CoreResult<std::vector<std::uint8_t>> TarFormat::read_entry(const ArchiveSource& source, const std::string& entry,
                                                            const std::optional<std::string>&,
                                                            std::uint64_t max_bytes, Job& job) const {
  const std::string wanted = read::normalized_name(entry);
  if (source.format == ArchiveFormat::Tar) {
    // A plain tar is searched by seeking over the data of other members.
    TarReader reader(*source.input, *source.input, source.len);
    return tar::read_entry(reader, wanted, max_bytes);
  }
  auto decoded = open_checked_decoder(source.format, *source.input, job);
  if (!decoded) return fail(decoded.error());
  if (is_tar_family(source.format)) {
    TarReader reader(**decoded);
    return tar::read_entry(reader, wanted, max_bytes);
  }
  // For a single stream the entry name is not compared: the whole decoded stream is returned, up
  // to `max_bytes`.
  return read_stream(**decoded, max_bytes);
}

CoreStatus TarFormat::write(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                            const JobRef& job) const {
  // Both write paths receive the file already wrapped in a buffered writer.
  io::WriterBox buffered = write::buffered_output(std::move(output));
  if (is_tar_family(options.format)) return write_tar_family(std::move(buffered), options, items, job);
  return write_single_stream(std::move(buffered), options, items, job);
}

const TarFormat& tar_format() {
  // The function-local static is built once, on first use, and C++ makes that first construction
  // thread-safe.
  static const TarFormat format;
  return format;
}

}  // namespace pz::tar
