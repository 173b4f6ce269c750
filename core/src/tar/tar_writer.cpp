/*
 * Tar archives are built here from 512-byte blocks: GnuHeader holds one header in memory, filled
 * through its numeric setters and sealed by set_checksum, and TarWriter writes headers, any
 * long-name records, file data and padding to one writer. Each entry goes through append_file or
 * append_folder, which first turn the path into a relative member name, and finish is called once
 * after the last entry. The writer keeps no entry count.
 */
#include "tar/tar_writer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "job.hpp"

namespace pz::tar {

namespace {

// Field offsets and lengths of the GNU header.
constexpr std::size_t kName = 0, kNameLen = 100;
constexpr std::size_t kMode = 100, kUid = 108, kGid = 116, kIdLen = 8;
constexpr std::size_t kSize = 124, kMtime = 136, kNumLen12 = 12;
constexpr std::size_t kChecksum = 148, kChecksumLen = 8;
constexpr std::size_t kType = 156;
constexpr std::size_t kMagic = 257;

constexpr std::string_view kLongLinkName = "././@LongLink";

// One block of zeros serves for padding, for the NUL after a long name and for the two end blocks.
const std::array<std::uint8_t, kBlockSize> kZeroBlock{};

// Archive member names are relative and never climb out of the folder they
// are extracted to.
io::Result<std::string> member_name(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  std::string name(path.substr(start));
  std::size_t i = 0;
  // Going up to and including name.size() also checks the last component; only a whole ".."
  // component fails, so "a..b" passes.
  while (i <= name.size()) {
    std::size_t end = name.find('/', i);
    if (end == std::string::npos) end = name.size();
    if (name.compare(i, end - i, "..") == 0 && end - i == 2)
      return io::fail(io::Error(io::ErrorKind::InvalidInput, "paths in archives must not have \"..\" components")
                          .with_subject(name));
    i = end + 1;
  }
  // A path made only of slashes becomes ".".
  if (name.empty()) name = ".";
  return name;
}

// The longest prefix of at most `max` bytes that does not cut a UTF-8
// sequence in two.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

char entry_type_of(mode_t mode) {
  if (S_ISDIR(mode)) return '5';
  if (S_ISLNK(mode)) return '2';
  if (S_ISCHR(mode)) return '3';
  if (S_ISBLK(mode)) return '4';
  if (S_ISFIFO(mode)) return '6';
  // Regular files and any other kind, sockets included, get '0'.
  return '0';
}

}  // namespace

GnuHeader::GnuHeader() {
  std::memcpy(bytes_.data() + kMagic, "ustar  \0", 8);
  // The numeric fields are written even at zero so they hold zero-padded octal rather than bare
  // NUL bytes.
  set_mode(0);
  set_uid(0);
  set_gid(0);
  set_size(0);
  set_mtime(0);
  set_entry_type('0');
}

GnuHeader GnuHeader::from_metadata(const struct stat& st) {
  GnuHeader h;
  h.set_mode(static_cast<std::uint64_t>(st.st_mode));
  h.set_uid(static_cast<std::uint64_t>(st.st_uid));
  h.set_gid(static_cast<std::uint64_t>(st.st_gid));
  // A time before the epoch is stored as 0.
  h.set_mtime(st.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtime));
  h.set_entry_type(entry_type_of(st.st_mode));
  return h;
}

void GnuHeader::set_number(std::size_t offset, std::size_t len, std::uint64_t value) {
  std::uint8_t* field = bytes_.data() + offset;
  const std::size_t digits = len - 1;
  // With len - 1 digits the octal limit is 8^digits: the 8-byte fields hold up to 7 digits (0644
  // becomes "0000644\0"), and the 12-byte fields hold values below 2^33, i.e. sizes under 8 GiB;
  // 22 digits cover every 64-bit value.
  if (digits >= 22 || value < (std::uint64_t{1} << (3 * digits))) {
    // Octal with leading zeros and a closing NUL.
    for (std::size_t k = digits; k-- > 0;) {
      field[k] = static_cast<std::uint8_t>('0' + (value & 7));
      value >>= 3;
    }
    field[digits] = 0;
    return;
  }
  // Too large for octal: GNU base-256, big-endian, with the high bit of the
  // first byte set.
  std::memset(field, 0, len);
  // Bytes are filled from the last one backwards until the value runs out; a size of exactly 2^33
  // leaves field[7] = 0x02 and the rest zero apart from the 0x80 marker in field[0].
  for (std::size_t k = len; k-- > 1 && value;) {
    field[k] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  field[0] = 0x80;
}

void GnuHeader::set_mode(std::uint64_t mode) { set_number(kMode, kIdLen, mode); }
void GnuHeader::set_uid(std::uint64_t uid) { set_number(kUid, kIdLen, uid); }
void GnuHeader::set_gid(std::uint64_t gid) { set_number(kGid, kIdLen, gid); }
void GnuHeader::set_mtime(std::uint64_t mtime) { set_number(kMtime, kNumLen12, mtime); }
void GnuHeader::set_size(std::uint64_t size) {
  // The size is also kept as a number, because append_file copies exactly that many bytes.
  size_ = size;
  set_number(kSize, kNumLen12, size);
}
void GnuHeader::set_entry_type(char type) { bytes_[kType] = static_cast<std::uint8_t>(type); }

void GnuHeader::set_name(std::string_view name) {
  // Clearing first keeps a shorter name from leaving the tail of an earlier one behind; a name of
  // exactly 100 bytes has no closing NUL.
  std::memset(bytes_.data() + kName, 0, kNameLen);
  std::memcpy(bytes_.data() + kName, name.data(), std::min(name.size(), kNameLen));
}

void GnuHeader::set_checksum() {
  // The sum is taken with the checksum field counted as eight spaces; at most 512 × 255 = 130560,
  // it always fits in six octal digits (below 262144).
  std::memset(bytes_.data() + kChecksum, ' ', kChecksumLen);
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes_) sum += b;
  // Six octal digits, a NUL and a space.
  for (std::size_t k = 6; k-- > 0;) {
    bytes_[kChecksum + k] = static_cast<std::uint8_t>('0' + (sum & 7));
    sum >>= 3;
  }
  bytes_[kChecksum + 6] = 0;
  bytes_[kChecksum + 7] = ' ';
}

io::Status TarWriter::pad(std::uint64_t written) {
  // For example, 700 bytes of data leave 188 bytes in the last block, so 324 zero bytes follow.
  const std::size_t rest = written % kBlockSize;
  if (rest == 0) return {};
  return io::write_all(out_, std::span<const std::uint8_t>(kZeroBlock.data(), kBlockSize - rest));
}

io::Status TarWriter::write_header(GnuHeader& header, std::string_view path) {
  if (path.size() > kNameLen) {
    // The whole name, NUL-terminated, as the data of a long-name record.
    GnuHeader longname;
    longname.set_name(kLongLinkName);
    longname.set_mode(0644);
    longname.set_entry_type('L');
    // The record's data is the path plus one NUL, padded: a 150-byte path gives size 151 and then
    // 361 bytes of padding.
    longname.set_size(path.size() + 1);
    longname.set_checksum();
    if (auto ok = io::write_all(out_, longname.bytes()); !ok) return ok;
    if (auto ok = io::write_all(out_, path); !ok) return ok;
    if (auto ok = io::write_all(out_, std::span<const std::uint8_t>(kZeroBlock.data(), 1)); !ok) return ok;
    if (auto ok = pad(path.size() + 1); !ok) return ok;
  }
  // Readers take the name from the long-name record when one comes first, so only a UTF-8-safe
  // prefix goes into the header itself.
  header.set_name(utf8_prefix(path, kNameLen));
  header.set_checksum();
  return io::write_all(out_, header.bytes());
}

io::Status TarWriter::append_file(GnuHeader header, std::string_view path, io::Reader& data) {
  auto name = member_name(path);
  if (!name) return io::fail(name.error());
  if (auto ok = write_header(header, *name); !ok) return ok;
  // File data goes through in pieces of 64 KiB: one read of the source each.
  Limited limited(data, header.size());
  // The 64 KiB piece is allocated on the first file and reused for every later one.
  if (piece_.empty()) piece_.resize(64 * 1024);
  auto copied = io::copy_with(limited, out_, piece_);
  if (!copied) return io::fail(copied.error());
  // By now the header is already written, so a short source ends the whole archive with an error
  // rather than leaving it out of step with its header.
  if (*copied != header.size())
    return io::fail(
        io::Error(io::ErrorKind::UnexpectedEof, "file changed size while it was being archived").with_subject(*name));
  return pad(*copied);
}

io::Status TarWriter::append_folder(GnuHeader header, std::string_view path) {
  auto name = member_name(path);
  if (!name) return io::fail(name.error());
  header.set_size(0);
  // The name "." becomes "./".
  if (name->back() != '/') *name += '/';
  return write_header(header, *name);
}

io::Status TarWriter::finish() {
  if (auto ok = io::write_all(out_, kZeroBlock); !ok) return ok;
  return io::write_all(out_, kZeroBlock);
}

}  // namespace pz::tar
