#include "zip/locate.hpp"

#include <algorithm>
#include <optional>

#include "pz/huge_pages.hpp"
#include "zip/signatures.hpp"

namespace pz::zip {

namespace {

constexpr std::size_t kEocdSize = 22;
constexpr std::uint64_t kSearchWindow = 1024;
constexpr std::uint64_t kMaxBack = 65572;  // 22-byte record + 65,535-byte comment + slack

std::unexpected<ZipError> io_fail(io::Error e) { return std::unexpected(ZipError::from_io(std::move(e))); }

io::Status read_at(io::ReadSeek& in, std::uint64_t pos, std::span<std::uint8_t> buf) {
  auto s = in.seek(io::SeekFrom::start(pos));
  if (!s) return io::fail(s.error());
  return io::read_exact(in, buf);
}

// The comment length that the end record at `pos` states.
io::Result<std::uint16_t> comment_length_at(io::ReadSeek& in, std::uint64_t pos) {
  std::uint8_t rec[kEocdSize];
  if (auto ok = read_at(in, pos, rec); !ok) return io::fail(ok.error());
  return le16(rec + 20);
}

// Position of the end record: of the end-record signatures whose record fits
// the input, the first one whose comment ends exactly where the input does;
// failing that, the last one. The bytes of a record inside the archive
// comment, even one that ends the comment, thus never pass for the record:
// the real record's comment holds them.
io::Result<std::optional<std::uint64_t>> find_eocd(io::ReadSeek& in, std::uint64_t len) {
  if (len < kEocdSize) return std::nullopt;
  const std::uint64_t lowest = len > kMaxBack ? len - kMaxBack : 0;
  std::optional<std::uint64_t> last, first_ending;
  std::uint64_t window_end = len;
  std::vector<std::uint8_t> buf;
  while (window_end > lowest) {
    const std::uint64_t window_start = window_end > lowest + kSearchWindow ? window_end - kSearchWindow : lowest;
    // Overlap by 3 bytes so a signature across two windows is still seen.
    const std::uint64_t read_end = std::min(len, window_end + 3);
    buf.resize(read_end - window_start);
    auto ok = read_at(in, window_start, buf);
    if (!ok) return io::fail(ok.error());
    for (std::size_t i = buf.size() >= 4 ? buf.size() - 4 + 1 : 0; i-- > 0;) {
      const std::uint64_t pos = window_start + i;
      if (pos >= window_end || pos + kEocdSize > len) continue;
      if (le32(&buf[i]) != kEndOfCentralSig) continue;
      if (!last) last = pos;
      auto comment_len = comment_length_at(in, pos);
      if (!comment_len) return io::fail(comment_len.error());
      if (pos + kEocdSize + *comment_len == len) first_ending = pos;
    }
    window_end = window_start;
  }
  return first_ending ? first_ending : last;
}

// Whether a field of the end record says that its value lives in the ZIP64
// end record.
bool needs_zip64(std::uint64_t entry_count, std::uint64_t cd_size, std::uint64_t cd_offset) {
  return entry_count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
}

// Whether the end record's fields are the ZIP64 record's, cut to their widths.
bool agrees_with_zip64(const EndRecord& end, const std::uint8_t* z) {
  return end.entry_count == (le64(z + 32) & 0xFFFF) && end.cd_size == (le64(z + 40) & 0xFFFFFFFF) &&
         end.cd_offset == (le64(z + 48) & 0xFFFFFFFF);
}

}  // namespace

std::expected<EndRecord, ZipError> locate_end(io::ReadSeek& in, std::uint64_t len) {
  auto found = find_eocd(in, len);
  if (!found) return io_fail(found.error());
  if (!*found) return std::unexpected(ZipError::invalid("Could not find EOCD"));

  EndRecord end;
  end.eocd_pos = **found;
  std::uint8_t rec[kEocdSize];
  if (auto ok = read_at(in, end.eocd_pos, rec); !ok) return io_fail(ok.error());
  end.entry_count = le16(rec + 10);
  end.cd_size = le32(rec + 12);
  end.cd_offset = le32(rec + 16);
  const std::uint16_t comment_len = le16(rec + 20);
  const std::uint64_t comment_avail = len - end.eocd_pos - kEocdSize;
  end.comment.resize(std::min<std::uint64_t>(comment_len, comment_avail));
  if (!end.comment.empty())
    if (auto ok = io::read_exact(in, end.comment); !ok) return io_fail(ok.error());

  // The end of the central directory as the archive records it, before any
  // prefix is accounted for.
  std::uint64_t cd_end_pos = end.eocd_pos;

  if (end.eocd_pos >= 20) {
    std::uint8_t loc[20];
    if (auto ok = read_at(in, end.eocd_pos - 20, loc); !ok) return io_fail(ok.error());
    if (le32(loc) == kZip64LocatorSig) {
      const std::uint64_t recorded_z64 = le64(loc + 8);
      // The ZIP64 end record sits right before the locator; its recorded
      // offset may be off by a prefix.
      std::uint8_t z[56];
      std::uint64_t z64_pos = recorded_z64;
      bool ok64 = false;
      if (z64_pos <= len && len - z64_pos >= 56 && read_at(in, z64_pos, z) && le32(z) == kZip64EndOfCentralSig)
        ok64 = true;
      if (!ok64 && end.eocd_pos >= 20 + 56) {
        z64_pos = end.eocd_pos - 20 - 56;
        if (read_at(in, z64_pos, z) && le32(z) == kZip64EndOfCentralSig) ok64 = true;
      }
      const bool needed = needs_zip64(end.entry_count, end.cd_size, end.cd_offset);
      // Where the end record holds every value itself, a ZIP64 record that
      // tells other values is not this archive's: the signatures found are
      // bytes of a name or a comment that ends just before the end record.
      if (ok64 && (needed || agrees_with_zip64(end, z))) {
        end.zip64 = true;
        end.entry_count = le64(z + 32);
        end.cd_size = le64(z + 40);
        end.cd_offset = le64(z + 48);
        cd_end_pos = z64_pos;
      } else if (needed) {
        return std::unexpected(ZipError::invalid("Invalid ZIP64 end of central directory record"));
      }
    }
  }

  if (end.cd_size > cd_end_pos) return std::unexpected(ZipError::invalid("Invalid central directory size or offset"));
  const std::uint64_t actual_cd = cd_end_pos - end.cd_size;
  if (actual_cd < end.cd_offset) return std::unexpected(ZipError::invalid("Invalid central directory size or offset"));
  if (actual_cd != end.cd_offset && end.entry_count > 0 && end.cd_offset + 4 <= len) {
    // Something sits between the directory and the end record; trust the
    // recorded offset when a directory header is found there.
    std::uint8_t sig[4];
    if (read_at(in, end.cd_offset, sig) && le32(sig) == kCentralHeaderSig) return end;
  }
  // When the directory is not where the record says, data was put in front
  // of the archive without adjusting its offsets.
  end.prefix = actual_cd - end.cd_offset;
  end.cd_offset = actual_cd;
  return end;
}

std::expected<CentralDirectory, ZipError> read_central_directory(io::ReadSeek& in, const EndRecord& end) {
  if (end.cd_size > (std::uint64_t{1} << 32) * 4)
    return std::unexpected(ZipError::invalid("Central directory is too large"));
  CentralDirectory cd;
  cd.bytes.reserve(end.cd_size);
  advise_huge_pages(cd.bytes.data(), end.cd_size);
  cd.bytes.resize(end.cd_size);
  if (auto ok = read_at(in, end.cd_offset, cd.bytes); !ok) return io_fail(ok.error());
  const std::vector<std::uint8_t>& b = cd.bytes;
  std::size_t pos = 0;
  for (;;) {
    const bool header = pos + 46 <= b.size() && le32(&b[pos]) == kCentralHeaderSig;
    const std::size_t var =
        header ? std::size_t{le16(&b[pos + 28])} + le16(&b[pos + 30]) + le16(&b[pos + 32]) : 0;
    if (!header || pos + 46 + var > b.size()) {
      // Whatever follows the last whole header (a signature record, junk) is
      // not an entry; only a directory that ends before its count is short.
      if (cd.count < end.entry_count) return std::unexpected(ZipError::invalid("Invalid Central Directory header"));
      return cd;
    }
    pos += 46 + var;
    ++cd.count;
  }
}

bool count_misstated(const EndRecord& end, std::uint64_t found) {
  if (found == end.entry_count) return false;
  if (!end.zip64 && found > 0xFFFF && (end.entry_count == (found & 0xFFFF) || end.entry_count == 0xFFFF))
    return false;
  return true;
}

}  // namespace pz::zip
