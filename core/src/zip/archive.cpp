#include "zip/archive.hpp"

#include <algorithm>
#include <cstdint>

#include "huge_pages.hpp"
#include "zip/entry_data.hpp"
#include "zip/locate.hpp"

namespace pz::zip {

std::vector<EntryInfo> parse_central_directory(const std::vector<std::uint8_t>& cd, std::uint64_t count,
                                               std::uint64_t prefix) {
  std::vector<EntryInfo> entries;
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd.size() / kCentralHeaderSize)));
  advise_huge_pages(entries.data(), entries.capacity() * sizeof(EntryInfo));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* h = &cd[pos];
    EntryInfo e;
    e.version_made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.mod_time = le16(h + 12);
    e.mod_date = le16(h + 14);
    e.crc = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.external_attrs = le32(h + 38);
    e.header_offset = le32(h + 42);
    const std::uint8_t* name = h + kCentralHeaderSize;
    decode_entry_name(e, {name, name_len});
    apply_extra_fields({name + name_len, extra_len}, e, false);
    e.header_offset = e.header_offset > UINT64_MAX - prefix ? UINT64_MAX : e.header_offset + prefix;
    entries.push_back(std::move(e));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return entries;
}

std::expected<ZipArchive, ZipError> ZipArchive::open(io::ReadSeek& input, std::uint64_t len) {
  auto end = locate_end(input, len);
  if (!end) return std::unexpected(end.error());
  auto cd = read_central_directory(input, *end);
  if (!cd) return std::unexpected(cd.error());
  ZipArchive archive(input, len);
  archive.entries_ = parse_central_directory(cd->bytes, cd->count, end->prefix);
  if (count_misstated(*end, cd->count))
    archive.directory_damage_ = ZipError::invalid("The central directory holds " + std::to_string(cd->count) +
                                                  " entries but the end record counts " +
                                                  std::to_string(end->entry_count));
  archive.work_out_claims(end->cd_offset);
  return archive;
}

void ZipArchive::work_out_claims(std::uint64_t cd_offset) {
  // One sort by offset, so the check costs n log n whatever the entries do.
  std::vector<std::size_t>& order = by_offset_;
  order.resize(entries_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto by_header = [&](std::size_t a, std::size_t b) {
    return entries_[a].header_offset < entries_[b].header_offset;
  };
  // Nearly every directory lists its entries in file order already.
  if (!std::is_sorted(order.begin(), order.end(), by_header)) std::stable_sort(order.begin(), order.end(), by_header);
  claims_.assign(entries_.size(), Claim{});
  std::size_t next = 0;  // the first entry in `order` at a larger offset
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint64_t at = entries_[order[k]].header_offset;
    Claim& c = claims_[order[k]];
    c.shares_header = k > 0 && entries_[order[k - 1]].header_offset == at;
    if (next <= k) next = k + 1;
    while (next < order.size() && entries_[order[next]].header_offset == at) ++next;
    if (at >= cd_offset) {
      c.limit = 0;  // a local header inside or after the central directory
      c.limit_is_directory = true;
    } else if (next < order.size() && entries_[order[next]].header_offset < cd_offset) {
      c.limit = entries_[order[next]].header_offset;
    } else {
      c.limit = cd_offset;
      c.limit_is_directory = true;
    }
  }
}

std::optional<ZipError> ZipArchive::overlap(std::size_t i, std::uint64_t data) const {
  const Claim& c = claims_[i];
  const EntryInfo& e = entries_[i];
  const bool past_limit = data > c.limit || e.compressed_size > c.limit - data;
  if (!c.shares_header && !past_limit) return std::nullopt;
  if (c.limit_is_directory && !c.shares_header) return ZipError::invalid("Entry overlaps the central directory");
  return ZipError::invalid("Entry overlaps another entry");
}

std::expected<std::uint64_t, ZipError> ZipArchive::locate_data(std::size_t i) {
  const EntryInfo& e = entries_[i];
  if (auto s = input_->seek(io::SeekFrom::start(e.header_offset)); !s)
    return std::unexpected(ZipError::from_io(s.error()));
  std::uint8_t h[kLocalHeaderSize];
  if (auto ok = io::read_exact(*input_, h); !ok) return std::unexpected(ZipError::from_io(ok.error()));
  if (le32(h) != kLocalHeaderSig) return std::unexpected(ZipError::invalid("Invalid local file header"));
  const std::uint64_t data = e.header_offset + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
  if (data > len_ || e.compressed_size > len_ - data)
    return std::unexpected(ZipError::invalid("Entry data extends beyond file boundary"));
  return data;
}

std::size_t ZipArchive::read_window(std::uint64_t at, std::vector<std::uint8_t>& window, std::size_t want) {
  if (auto s = input_->seek(io::SeekFrom::start(at)); !s) return 0;
  auto got = io::read_full(*input_, std::span(window.data(), want));
  return got ? *got : 0;
}

std::vector<bool> ZipArchive::local_headers_in_place() {
  constexpr std::size_t kWindow = 256 * 1024;
  std::vector<bool> in_place(entries_.size(), false);
  std::vector<std::uint8_t> window(kWindow);
  std::uint64_t window_at = 0;
  std::size_t window_len = 0;
  for (std::size_t k = 0; k < by_offset_.size(); ++k) {
    const EntryInfo& e = entries_[by_offset_[k]];
    const std::uint64_t at = e.header_offset;
    if (at > len_ || kLocalHeaderSize > len_ - at) continue;
    if (at < window_at || at - window_at + kLocalHeaderSize > window_len) {
      // Reads only as far as the headers that follow closely need, so
      // entries far apart cost no more than before.
      std::size_t want = kLocalHeaderSize;
      for (std::size_t n = k + 1; n < by_offset_.size(); ++n) {
        const std::uint64_t next = entries_[by_offset_[n]].header_offset;
        if (next - at > kWindow - kLocalHeaderSize) break;
        want = static_cast<std::size_t>(next - at) + kLocalHeaderSize;
      }
      window_at = at;
      window_len = read_window(at, window, std::min<std::uint64_t>(want, len_ - at));
      if (window_len < kLocalHeaderSize) continue;
    }
    const std::uint8_t* h = window.data() + (at - window_at);
    if (le32(h) != kLocalHeaderSig) continue;
    const std::uint64_t data = at + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
    in_place[by_offset_[k]] = data <= len_ && e.compressed_size <= len_ - data;
  }
  return in_place;
}

std::expected<io::ReaderBox, ZipError> ZipArchive::open_entry(std::size_t i,
                                                              const std::optional<std::string>& password) {
  auto data = locate_data(i);
  if (!data) return std::unexpected(data.error());
  if (auto damage = overlap(i, *data)) return std::unexpected(std::move(*damage));
  if (auto s = input_->seek(io::SeekFrom::start(*data)); !s) return std::unexpected(ZipError::from_io(s.error()));
  return open_entry_data(*input_, entries_[i], password);
}

}  // namespace pz::zip
