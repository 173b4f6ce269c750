/*
 * Reads a ZIP's central directory into entries and, when first asked, judges every entry's local
 * header and data placement. parse_central_directory turns the directory bytes into entries with
 * offsets shifted by the prefix. work_out_verdicts runs read_local_headers, which reads the
 * headers in file order through a window, and then blame_overlaps, which keeps a largest set of
 * entries that do not overlap. damage, local_header_found and open_entry all rely on those
 * verdicts and move the shared input's position.
 */
#include "zip/archive.hpp"

#include <algorithm>
#include <cstdint>

#include "pz/huge_pages.hpp"
#include "zip/entry_data.hpp"
#include "zip/locate.hpp"

namespace pz::zip {

namespace {

// Whether a local header tells the CRC-32 that its central record does. A
// header whose CRC-32 and sizes follow the data tells none, and agrees.
bool agrees_with_record(const std::uint8_t* h, const EntryInfo& e) {
  // A local header keeps its CRC-32 at offset 14 and its flags at offset 6.
  const std::uint32_t crc = le32(h + 14);
  return crc == e.crc || ((le16(h + 6) & kFlagDataDescriptor) != 0 && crc == 0);
}

// Entries parsed between two tests of the cancel flag.
constexpr std::uint64_t kEntriesPerCancelCheck = 4096;

}  // namespace

std::vector<EntryInfo> parse_central_directory(const std::vector<std::uint8_t>& cd, std::uint64_t count,
                                               std::uint64_t prefix, const Job* job) {
  std::vector<EntryInfo> entries;
  // The reservation is capped by how many fixed headers the bytes could hold, so a huge stated
  // count reserves no more than the data allows.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd.size() / kCentralHeaderSize)));
  advise_huge_pages(entries.data(), entries.capacity() * sizeof(EntryInfo));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The flag is tested at i = 0, 4096, 8192, ..., so a job cancelled beforehand parses nothing.
    if (job && i % kEntriesPerCancelCheck == 0 && job->is_cancelled()) break;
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
    // The name, extra field and comment follow the fixed header; their lengths set where the next
    // record starts.
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.external_attrs = le32(h + 38);
    e.header_offset = le32(h + 42);
    const std::uint8_t* name = h + kCentralHeaderSize;
    decode_entry_name(e, {name, name_len}, {name + name_len, extra_len});
    apply_extra_fields({name + name_len, extra_len}, e, false);
    // The sum saturates at UINT64_MAX instead of wrapping, so an offset pushed past the end still
    // fails the later bounds checks.
    e.header_offset = e.header_offset > UINT64_MAX - prefix ? UINT64_MAX : e.header_offset + prefix;
    entries.push_back(std::move(e));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return entries;
}

std::expected<ZipArchive, ZipError> ZipArchive::open(io::ReadSeek& input, std::uint64_t len, const Job* job) {
  auto end = locate_end(input, len);
  if (!end) return std::unexpected(end.error());
  auto cd = read_central_directory(input, *end);
  if (!cd) return std::unexpected(cd.error());
  return open(input, len, *end, *cd, job);
}

std::expected<ZipArchive, ZipError> ZipArchive::open(io::ReadSeek& input, std::uint64_t len, const EndRecord& end,
                                                     const CentralDirectory& cd, const Job* job) {
  ZipArchive archive(input, len);
  archive.entries_ = parse_central_directory(cd.bytes, cd.count, end.prefix, job);
  // A cancelled parse holds only some of the entries, so it fails instead of giving a smaller
  // archive.
  if (job && job->is_cancelled()) return std::unexpected(ZipError::from_io(io::Error::cancelled()));
  // A miscount is kept as directory damage and does not fail the open.
  if (count_misstated(end, cd.count))
    archive.directory_damage_ = ZipError::invalid("The central directory holds " + std::to_string(cd.count) +
                                                  " entries but the end record counts " +
                                                  std::to_string(end.entry_count));
  archive.cd_offset_ = end.cd_offset;
  return archive;
}

std::expected<std::uint64_t, ZipError> ZipArchive::read_local_header(std::size_t i,
                                                                     std::span<std::uint8_t, kLocalHeaderSize> h) {
  const EntryInfo& e = entries_[i];
  if (auto s = input_->seek(io::SeekFrom::start(e.header_offset)); !s)
    return std::unexpected(ZipError::from_io(s.error()));
  if (auto ok = io::read_exact(*input_, h); !ok) return std::unexpected(ZipError::from_io(ok.error()));
  if (le32(h.data()) != kLocalHeaderSig) return std::unexpected(ZipError::invalid("Invalid local file header"));
  // The data follows the fixed header, the name (length at offset 26) and the extra field (length
  // at offset 28).
  const std::uint64_t data = e.header_offset + kLocalHeaderSize + le16(h.data() + 26) + le16(h.data() + 28);
  // data is tested against len_ first, so len_ - data cannot wrap and the size check cannot
  // overflow.
  if (data > len_ || e.compressed_size > len_ - data)
    return std::unexpected(ZipError::invalid("Entry data extends beyond file boundary"));
  return data;
}

std::expected<std::uint64_t, ZipError> ZipArchive::locate_data(std::size_t i) {
  std::uint8_t h[kLocalHeaderSize];
  return read_local_header(i, h);
}

std::size_t ZipArchive::read_window(std::uint64_t at, std::vector<std::uint8_t>& window, std::size_t want) {
  // A failed seek or read reads as 0 bytes, which sends the caller to read the header alone.
  if (auto s = input_->seek(io::SeekFrom::start(at)); !s) return 0;
  auto got = io::read_full(*input_, std::span(window.data(), want));
  return got ? *got : 0;
}

void ZipArchive::work_out_verdicts() {
  // Verdicts are worked out once; with no entries verdicts_ stays empty and this returns at once
  // on every call.
  if (!verdicts_.empty() || entries_.empty()) return;
  verdicts_.assign(entries_.size(), Verdict{});
  read_local_headers();
  blame_overlaps();
}

void ZipArchive::read_local_headers() {
  // In file order, so that headers close together come in one read.
  std::vector<std::size_t> order(entries_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto by_header = [&](std::size_t a, std::size_t b) {
    return entries_[a].header_offset < entries_[b].header_offset;
  };
  // Nearly every directory lists its entries in file order already.
  if (!std::is_sorted(order.begin(), order.end(), by_header)) std::stable_sort(order.begin(), order.end(), by_header);

  constexpr std::size_t kWindow = 256 * 1024;
  std::vector<std::uint8_t> window(kWindow);
  std::uint64_t window_at = 0;
  std::size_t window_len = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    const EntryInfo& e = entries_[i];
    Verdict& v = verdicts_[i];
    const std::uint64_t at = e.header_offset;
    bool parsed = false;
    if (at <= len_ && kLocalHeaderSize <= len_ - at) {
      // A fresh window is read when this header starts before the current window or runs past its
      // end.
      if (at < window_at || at - window_at + kLocalHeaderSize > window_len) {
        // Reads only as far as the headers that follow closely need, so
        // entries far apart cost no more than a read each.
        std::size_t want = kLocalHeaderSize;
        // The read stretches over the following headers that fit within kWindow of this one:
        // headers at 0, 100 and 300000 read 100 plus one header's size, and the header at 300000
        // gets its own read.
        for (std::size_t n = k + 1; n < order.size(); ++n) {
          const std::uint64_t next = entries_[order[n]].header_offset;
          if (next - at > kWindow - kLocalHeaderSize) break;
          want = static_cast<std::size_t>(next - at) + kLocalHeaderSize;
        }
        window_at = at;
        window_len = read_window(at, window, static_cast<std::size_t>(std::min<std::uint64_t>(want, len_ - at)));
      }
      // A short read can leave the header outside the window; it then falls to the single read
      // below.
      if (at >= window_at && at - window_at + kLocalHeaderSize <= window_len) {
        const std::uint8_t* h = window.data() + (at - window_at);
        const std::uint64_t data = at + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
        if (le32(h) == kLocalHeaderSig && data <= len_ && e.compressed_size <= len_ - data) {
          v.data = data;
          v.agrees = agrees_with_record(h, e);
          parsed = true;
        }
      }
    }
    if (!parsed) {
      // Read alone, for the reason in the words locate_data gives.
      std::uint8_t h[kLocalHeaderSize];
      auto data = read_local_header(i, h);
      window_len = 0;
      if (!data) {
        v.state = State::BadHeader;
        bad_headers_.emplace(i, std::move(data.error()));
        continue;
      }
      v.data = *data;
      v.agrees = agrees_with_record(h, e);
    }
    // This runs only for parsed headers. With the directory at 1000, a header at 900 whose data
    // starts at 940 and holds 80 bytes ends at 1020, so it is marked IntoDirectory.
    if (at >= cd_offset_ || v.data + e.compressed_size > cd_offset_) v.state = State::IntoDirectory;
  }
}

void ZipArchive::blame_overlaps() {
  // The entries still in the running, by where they start; at one start,
  // those whose header agrees with their record first.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (verdicts_[i].state == State::Sound) order.push_back(i);
  const auto start = [&](std::size_t i) { return entries_[i].header_offset; };
  const auto end = [&](std::size_t i) { return verdicts_[i].data + entries_[i].compressed_size; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (start(a) != start(b)) return start(a) < start(b);
    // At equal starts an agreeing header sorts first, and the pass below prefers the first entry,
    // so the agreeing record is kept.
    return verdicts_[a].agrees && !verdicts_[b].agrees;
  });
  const std::size_t n = order.size();
  // after[k]: the first position past k whose entry starts at or after the
  // end of entry k; most[k]: the most entries that do not overlap among
  // those from position k on.
  std::vector<std::size_t> after(n), most(n + 1, 0);
  // order is sorted by start, so partition_point finds the first later entry that starts at or
  // past entry k's end: with starts 0, 50 and 120 and entry 0 ending at 100, after[0] is 2.
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t e = end(order[k]);
    after[k] = static_cast<std::size_t>(
        std::partition_point(order.begin() + static_cast<std::ptrdiff_t>(k) + 1, order.end(),
                             [&](std::size_t j) { return start(j) < e; }) -
        order.begin());
  }
  // Each entry is either skipped or kept, and keeping it continues from after[k]. Example: A spans
  // 0 to 100, B 50 to 60, C 70 to 200; most is 2, 2, 1 for A, B, C, and the pass below blames A
  // and keeps B and C.
  for (std::size_t k = n; k-- > 0;) most[k] = std::max(most[k + 1], 1 + most[after[k]]);
  // Keeps entry k whenever a largest choice can begin with it.
  for (std::size_t k = 0; k < n;) {
    // The >= keeps k on a tie, so the chosen set starts first; every position from k + 1 up to
    // after[k] starts inside entry k and is blamed.
    if (1 + most[after[k]] >= most[k + 1]) {
      for (std::size_t j = k + 1; j < after[k]; ++j) verdicts_[order[j]].state = State::Overlaps;
      k = after[k];
    } else {
      verdicts_[order[k]].state = State::Overlaps;
      ++k;
    }
  }
}

std::optional<ZipError> ZipArchive::damage(std::size_t i) {
  work_out_verdicts();
  switch (verdicts_[i].state) {
    case State::Sound: return std::nullopt;
    // Every BadHeader entry had its error stored when its header read failed.
    case State::BadHeader: return bad_headers_.at(i);
    case State::IntoDirectory: return ZipError::invalid("Entry overlaps the central directory");
    case State::Overlaps: return ZipError::invalid("Entry overlaps another entry");
  }
  return std::nullopt;
}

bool ZipArchive::local_header_found(std::size_t i) {
  work_out_verdicts();
  return verdicts_[i].state != State::BadHeader;
}

std::expected<io::ReaderBox, ZipError> ZipArchive::open_entry(std::size_t i,
                                                              const std::optional<std::string>& password) {
  // damage works out every verdict first, so verdicts_[i].data is set once this check passes.
  if (auto damaged = damage(i)) return std::unexpected(std::move(*damaged));
  const std::uint64_t data = verdicts_[i].data;
  if (auto s = input_->seek(io::SeekFrom::start(data)); !s) return std::unexpected(ZipError::from_io(s.error()));
  io::ReaderBox stored = std::make_unique<io::BorrowedReader>(*input_);
  if (progress_) {
    // The bytes from the local header up to the data count at open; the stored data counts as it
    // is read through the wrapping reader.
    progress_->add_done(data - entries_[i].header_offset);
    stored = std::make_unique<Counting>(std::move(stored), progress_);
  }
  return open_entry_data(std::move(stored), entries_[i], password);
}

void ZipArchive::count_progress(JobRef job) {
  progress_ = std::move(job);
  // Everything from the directory offset to the end counts at once; min makes a directory offset
  // past len_ count 0.
  progress_->add_done(len_ - std::min(cd_offset_, len_));
}

}  // namespace pz::zip
