#include "sevenz/archive.hpp"

#include <libdeflate.h>

#include <algorithm>

#include "sevenz/byte_cursor.hpp"
#include "sevenz/folder_reader.hpp"
#include "sevenz/ids.hpp"
#include "sevenz/read_errors.hpp"

namespace pz::sevenz {

namespace {

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
}

bool folder_uses_aes(const Folder& f) {
  return std::ranges::any_of(f.coders, [](const Coder& c) { return is_method(c.method, method::kAes); });
}

Result<std::vector<std::uint8_t>> read_at(io::ReadSeek& input, std::uint64_t offset, std::uint64_t size,
                                          std::string_view what) {
  if (auto at = input.seek(io::SeekFrom::start(offset)); !at) return fail(io_error(at.error(), what));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (auto ok = io::read_exact(input, bytes); !ok) return fail(io_error(ok.error(), what));
  return bytes;
}

}  // namespace

Archive::Archive(io::ReadSeek& input, std::uint64_t len, std::optional<std::string> password)
    : len_(len),
      input_(std::make_unique<SharedInput>(SharedInput{input})),
      context_(std::make_unique<CoderContext>(std::move(password))) {}

Result<Archive> Archive::open(io::ReadSeek& input, std::uint64_t len, std::optional<std::string> password) {
  Archive a(input, len, std::move(password));
  if (len < kSignatureHeaderSize) return fail(SevenZError::damaged("the archive is too short to be a 7z archive"));
  auto start = read_at(input, 0, kSignatureHeaderSize, "signature header");
  if (!start) return fail(start.error());
  if (!std::equal(kSignature.begin(), kSignature.end(), start->begin()))
    return fail(SevenZError::damaged("the 7z signature is missing"));
  if ((*start)[6] != kMajorVersion)
    return fail(SevenZError::other("7z format version " + std::to_string((*start)[6]) + " is not supported"));
  ByteCursor c(*start);
  (void)c.bytes(8);
  const std::uint32_t start_crc = *c.u32();
  if (crc32(std::span(*start).subspan(12)) != start_crc) return fail(checksum_failed("the start header"));
  const std::uint64_t next_offset = *c.u64();
  const std::uint64_t next_size = *c.u64();
  const std::uint32_t next_crc = *c.u32();
  if (next_size == 0) return a;  // an archive without entries

  const std::uint64_t room = len - kSignatureHeaderSize;
  if (next_offset > room || next_size > room - next_offset)
    return fail(bad_header("the header lies past the end of the archive"));
  if (next_size > kMaxHeaderSize) return fail(bad_header("the header is too large"));
  auto raw = read_at(input, kSignatureHeaderSize + next_offset, next_size, "header");
  if (!raw) return fail(raw.error());
  if (crc32(*raw) != next_crc) return fail(checksum_failed("the header"));

  std::vector<std::uint8_t> plain;
  if ((*raw)[0] == prop::kEncodedHeader) {
    auto info = parse_streams_info(std::span(*raw).subspan(1), header_memory_limit(next_size));
    if (!info) return fail(info.error());
    // The header's packed streams lie inside the archive (checked as it is
    // decoded), so their sizes add up without overflow.
    std::uint64_t stored = next_size;
    for (std::uint64_t size : info->pack_sizes) stored += std::min(size, len);
    const std::uint64_t limit = header_memory_limit(stored);
    auto decoded = a.decode_header(*info, limit);
    if (!decoded) return fail(decoded.error());
    plain = std::move(*decoded);
    const bool encrypted = std::ranges::any_of(info->folders, folder_uses_aes);
    auto h = parse_header(plain, limit - plain.size());
    if (!h) {
      if (encrypted && a.context_->password) return fail(SevenZError::maybe_bad_password());
      return fail(h.error());
    }
    a.header_ = std::move(*h);
  } else {
    auto h = parse_header(*raw, header_memory_limit(next_size) - next_size);
    if (!h) return fail(h.error());
    a.header_ = std::move(*h);
  }
  if (auto ok = a.locate_packed_streams(a.header_.streams, a.pack_offsets_); !ok) return fail(ok.error());
  a.map_files();
  return a;
}

Result<void> Archive::locate_packed_streams(const StreamsInfo& s, std::vector<std::uint64_t>& offsets) const {
  offsets.clear();
  const std::uint64_t room = len_ - kSignatureHeaderSize;
  if (s.pack_pos > room) return fail(bad_header("packed data lies past the end of the archive"));
  std::uint64_t at = s.pack_pos;
  for (std::uint64_t size : s.pack_sizes) {
    if (size > room - at) return fail(bad_header("packed data lies past the end of the archive"));
    offsets.push_back(kSignatureHeaderSize + at);
    at += size;
  }
  return {};
}

Result<std::vector<std::uint8_t>> Archive::decode_header(const StreamsInfo& s, std::uint64_t limit) {
  if (s.folders.size() != 1) return fail(bad_header("an encoded header needs one block"));
  const Folder& f = s.folders[0];
  if (f.unpack_size() > kMaxHeaderSize) return fail(bad_header("the header is too large"));
  if (f.unpack_size() > limit) return fail(bad_header("the header decodes to far more than it is stored in"));
  std::vector<std::uint64_t> offsets;
  if (auto ok = locate_packed_streams(s, offsets); !ok) return fail(ok.error());
  const bool encrypted = folder_uses_aes(f);
  auto maybe_wrong_password = [&](SevenZError e) {
    using K = SevenZError::Kind;
    if (encrypted && context_->password && (e.kind == K::Damaged || e.kind == K::Other))
      return SevenZError::maybe_bad_password("the password may be wrong: " + e.description);
    return e;
  };
  auto reader = sevenz::open_folder(f, offsets, s.pack_sizes, *input_, *context_);
  if (!reader) return fail(maybe_wrong_password(reader.error()));
  // The declared size is within the limit; data past it is damage.
  if (f.unpack_size() == 0) return fail(bad_header("the header is empty"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(f.unpack_size()));
  io::Status read = io::read_exact(**reader, out);
  if (read) read = expect_end(**reader);
  if (!read) {
    if (read.error().is_cancellation()) return fail(io_error(read.error(), "header"));
    return fail(maybe_wrong_password(io_error(read.error(), "header")));
  }
  if (f.crc && crc32(out) != *f.crc) return fail(maybe_wrong_password(checksum_failed("the unpacked header")));
  return out;
}

void Archive::map_files() {
  const StreamsInfo& s = header_.streams;
  const std::size_t nf = s.folders.size();
  folder_files_.assign(nf, {});
  file_folder_.assign(header_.files.size(), std::nullopt);
  std::size_t folder = 0;
  for (std::size_t i = 0; i < header_.files.size(); ++i) {
    if (!header_.files[i].has_stream) {
      files_without_data_.push_back(i);
      continue;
    }
    // Folders with no substreams hold no file; the parser made sure every
    // file with data has a substream.
    while (folder < nf && folder_files_[folder].size() == s.substream_counts[folder]) ++folder;
    folder_files_[folder].push_back(i);
    file_folder_[i] = folder;
  }
}

bool Archive::solid() const { return std::ranges::any_of(header_.streams.substream_counts, [](auto n) { return n > 1; }); }

bool Archive::uses_aes() const { return std::ranges::any_of(header_.streams.folders, folder_uses_aes); }

bool Archive::encrypted_data(std::size_t file) const {
  const auto f = file_folder_[file];
  return f && folder_uses_aes(header_.streams.folders[*f]);
}

std::uint64_t Archive::packed_size(std::size_t file) const {
  const auto f = file_folder_[file];
  if (!f || folder_files_[*f].front() != file) return 0;
  const StreamsInfo& s = header_.streams;
  std::uint64_t sum = 0;
  const std::uint64_t first = s.first_pack_stream[*f];
  for (std::size_t j = 0; j < s.folders[*f].packed_streams.size(); ++j) sum += s.pack_sizes[first + j];
  return sum;
}

Result<io::ReaderBox> Archive::open_folder(std::size_t f) {
  const StreamsInfo& s = header_.streams;
  const auto first = static_cast<std::size_t>(s.first_pack_stream[f]);
  const std::size_t n = s.folders[f].packed_streams.size();
  return sevenz::open_folder(s.folders[f], std::span(pack_offsets_).subspan(first, n),
                             std::span(s.pack_sizes).subspan(first, n), *input_, *context_);
}

}  // namespace pz::sevenz
