#include "zip/local_stream.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zip/entry_data.hpp"
#include "zip/locate.hpp"

namespace pz::zip {

namespace {

// Reads a variable part of the header; running out of input is `cut_off`.
std::expected<std::vector<std::uint8_t>, ZipError> read_part(io::Reader& in, std::size_t n, const char* cut_off) {
  std::vector<std::uint8_t> out(n);
  if (auto ok = io::read_exact(in, out); !ok) {
    if (ok.error().kind == io::ErrorKind::UnexpectedEof) return std::unexpected(ZipError::invalid(cut_off));
    return std::unexpected(ZipError::from_io(ok.error()));
  }
  return out;
}

}  // namespace

std::expected<LocalEntry, ZipError> read_local_entry(io::Reader& input, const std::optional<std::string>& password,
                                                     std::optional<std::uint64_t> available) {
  std::uint8_t h[kLocalHeaderSize];
  if (auto ok = io::read_exact(input, h); !ok) return std::unexpected(ZipError::from_io(ok.error()));
  if (le32(h) != kLocalHeaderSig) return std::unexpected(ZipError::invalid("Invalid local file header"));

  LocalEntry entry;
  EntryInfo& e = entry.info;
  e.flags = le16(h + 6);
  e.method = le16(h + 8);
  e.mod_time = le16(h + 10);
  e.mod_date = le16(h + 12);
  e.crc = le32(h + 14);
  e.compressed_size = le32(h + 18);
  e.uncompressed_size = le32(h + 22);
  const std::size_t name_len = le16(h + 26), extra_len = le16(h + 28);

  auto name = read_part(input, name_len, "File name extends beyond file boundary");
  if (!name) return std::unexpected(name.error());
  auto extra = read_part(input, extra_len, "Extra field extends beyond file boundary");
  if (!extra) return std::unexpected(extra.error());
  decode_entry_name(e, *name, *extra);
  apply_extra_fields(*extra, e, true);
  entry.header_len = kLocalHeaderSize + name_len + extra_len;

  if (e.flags & kFlagDataDescriptor)
    return std::unexpected(ZipError::unsupported("The file length is not available in the local header"));
  if (available && (entry.header_len > *available || e.compressed_size > *available - entry.header_len))
    return std::unexpected(ZipError::invalid("Entry data extends beyond file boundary"));

  auto data = open_entry_data(std::make_unique<io::BorrowedReader>(input), e, password);
  if (!data) return std::unexpected(data.error());
  entry.data = std::move(*data);
  return entry;
}

io::Result<std::size_t> SpanReader::read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace pz::zip
