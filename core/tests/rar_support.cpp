/*
 * Makes RAR test fixtures in three ways. It runs the rar tool over a fixture tree or over given
 * names. It damages those archives afterwards by flipping a bit, or by rewriting a RAR 5 header
 * string or link record and recomputing its CRC-32. It also builds RAR 1.5-4 archives byte by
 * byte. The RAR 5 editors walk the block chain from the 8-byte signature; each block is a CRC-32,
 * a size vint and a body, and any data area after it is skipped. Every RAR 4 builder goes through
 * block(), which writes type, flags, size and fields behind a 16-bit header CRC. make_tree must
 * run before make_rar, so that the names rar is given exist.
 */
#include "rar_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <regex>

#include "test_support.hpp"
#include "utf8.hpp"

namespace pz::test::rar {

namespace fs = std::filesystem;

// Built once, on the first call. big.bin is 300 KiB of pseudo-random bytes from seed 7, and the
// same bytes come back on every run.
const std::vector<TreeFile>& tree_files() {
  static const std::vector<TreeFile> files = {
      {"docs/readme.txt", "read me\n"},
      {"docs/sub/deep.txt", "deep\n"},
      {"empty.bin", ""},
      {"名前/ünï 字.txt", "unicode\n"},
      {"big.bin", pseudo_random(300 * 1024, 7)},
  };
  return files;
}

const std::vector<std::string>& tree_folders() {
  static const std::vector<std::string> folders = {"docs", "docs/sub", "名前", "emptydir"};
  return folders;
}

// Folders are created after the files, so emptydir, which no file lies in, exists only because of
// the second loop.
void make_tree(const fs::path& src) {
  for (const auto& f : tree_files()) write_file(src / f.path, f.content);
  for (const auto& d : tree_folders()) fs::create_directories(src / d);
}

// Each name is shell-quoted and rar runs with `src` as its working folder, so the names are stored
// relative to it. Any "-v" in the switches is taken to mean volumes. The first volume is then
// found by listing `stem`.partN.rar files.
fs::path make_rar_of(const fs::path& src, const fs::path& archive, const std::string& switches,
                     const std::vector<std::string>& names) {
  std::string members;
  for (const auto& n : names) members += " " + sh_quote(n);
  EXPECT_EQ(run("rar a -idq " + switches + " " + sh_quote(archive.string()) + members, src), 0);
  if (switches.find("-v") == std::string::npos) return archive;
  std::string stem = archive.filename().string();
  // Assumes the archive name ends in ".rar": "a.rar" gives the stem "a", whose volumes are
  // a.part1.rar and up.
  stem = stem.substr(0, stem.size() - 4);  // less ".rar"
  auto parts = volumes(archive.parent_path(), stem);
  EXPECT_FALSE(parts.empty());
  // When no volume turns up, the expectation above has already failed, and the plain path is
  // returned.
  return parts.empty() ? archive : parts.front();
}

fs::path make_rar(const fs::path& src, const fs::path& archive, const std::string& switches) {
  return make_rar_of(src, archive, switches, {"docs", "empty.bin", "名前", "big.bin", "emptydir"});
}

// With -m0 the data of 2.txt is stored as it is, so the marker text can be found in the raw bytes.
// The bit flip lands inside 2.txt's data and leaves 1.txt and 3.txt intact.
fs::path make_flipped(const fs::path& folder) {
  write_file(folder / "c/1.txt", "first file\n");
  write_file(folder / "c/2.txt", "MARKERMARKERMARKER\n");
  write_file(folder / "c/3.txt", "third\n");
  const fs::path archive = make_rar_of(folder / "c", folder / "flipped.rar", "-m0", {"1.txt", "2.txt", "3.txt"});
  auto bytes = read_bytes(archive);
  const std::string marker = "MARKERMARKER";
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  EXPECT_NE(at, bytes.end());
  // Flips the low bit of the fourth byte of the marker.
  if (at != bytes.end()) at[3] ^= 1;
  write_bytes(archive, bytes);
  return archive;
}

fs::path make_flipped_solid(const fs::path& folder) {
  std::string first, third;
  // 1.dat and 3.dat are 2000 numbered lines each, so they compress well and sit on either side of
  // the random 2.dat in the solid stream.
  for (int i = 0; i < 2000; ++i) {
    first += "first " + std::to_string(i) + "\n";
    third += "third " + std::to_string(i) + "\n";
  }
  write_file(folder / "s/1.dat", first);
  write_file(folder / "s/2.dat", pseudo_random(100 * 1024, 5));
  write_file(folder / "s/3.dat", third);
  write_file(folder / "s/4.dat", "fourth\n");
  const fs::path archive =
      make_rar_of(folder / "s", folder / "flipped-solid.rar", "-s", {"1.dat", "2.dat", "3.dat", "4.dat"});
  auto bytes = read_bytes(archive);
  // 2.dat's packed data lies between its header and the next one.
  const std::string second = "2.dat", next = "3.dat";
  const auto from = std::search(bytes.begin(), bytes.end(), second.begin(), second.end());
  const auto to = std::search(from, bytes.end(), next.begin(), next.end());
  EXPECT_NE(to, bytes.end());
  // The midpoint between 2.dat's name and 3.dat's name falls inside the roughly 100 KiB of 2.dat's
  // packed data. For example, names 102400 bytes apart put the flip 51200 bytes past the first
  // name.
  if (to != bytes.end()) from[(to - from) / 2] ^= 1;
  write_bytes(archive, bytes);
  return archive;
}

fs::path make_large(const fs::path& folder) {
  // 64 << 20 is 67108864 zero bytes. With -m1 they shrink to a small archive that still takes a
  // while to unpack.
  write_file(folder / "large/zeros.bin", std::string(64 << 20, '\0'));
  return make_rar_of(folder / "large", folder / "large.rar", "-m1", {"zeros.bin"});
}

// The thread holds `job` by reference, so the job must outlive it and the caller must join it. It
// yields in a loop until the snapshot names a current item, and keeps spinning for as long as none
// is named.
std::thread cancel_once_begun(Job& job) {
  return std::thread([&job] {
    while (job.snapshot().current.empty()) std::this_thread::yield();
    job.cancel();
  });
}

// The remainder after `stem` must match the whole pattern, so "ab.part1.rar" is not taken for stem
// "a". Pairs sort by their numeric part first: part1, part2, part10, not in text order.
std::vector<fs::path> volumes(const fs::path& folder, const std::string& stem) {
  const std::regex part("\\.part([0-9]+)\\.rar");
  std::vector<std::pair<int, fs::path>> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    std::smatch m;
    if (!name.starts_with(stem)) continue;
    const std::string rest = name.substr(stem.size());
    if (std::regex_match(rest, m, part)) found.emplace_back(std::stoi(m[1]), e.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(p);
  return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_file(p);
  return {s.begin(), s.end()};
}

namespace {

// A RAR 5 variable-length integer at `pos`; false when it runs off the end.
bool read_vint(const std::vector<std::uint8_t>& b, std::size_t& pos, std::uint64_t& value) {
  // Seven bits per byte, low group first, with the high bit meaning "more follows": 0x85 0x01
  // gives 5 + (1 << 7) = 133. The loop allows at most ten bytes before it gives up.
  value = 0;
  for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
    const std::uint8_t byte = b[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

}  // namespace

// Each RAR 5 block is a 4-byte CRC-32, a size vint and a body of that size. The body holds type,
// flags, then the extra-area size and data size when flags bits 0 and 1 are set. The search covers
// the size vint and the body, which is exactly what the CRC covers. ASSERT failures return from
// the function early.
void patch_header(std::vector<std::uint8_t>& archive, std::string_view from, std::string_view to, int nth) {
  ASSERT_EQ(from.size(), to.size());
  std::size_t pos = 8;  // after the RAR 5 signature
  while (pos + 4 < archive.size()) {
    const std::size_t crc_at = pos;
    std::size_t p = pos + 4;
    std::uint64_t header_size = 0, type = 0, flags = 0, extra = 0, data = 0;
    ASSERT_TRUE(read_vint(archive, p, header_size));
    const std::size_t body = p;
    ASSERT_LE(body + header_size, archive.size());
    ASSERT_TRUE(read_vint(archive, p, type));
    ASSERT_TRUE(read_vint(archive, p, flags));
    if (flags & 1) {
      ASSERT_TRUE(read_vint(archive, p, extra));
    }
    if (flags & 2) {
      ASSERT_TRUE(read_vint(archive, p, data));
    }
    const std::size_t end = body + header_size;
    auto first = archive.begin() + static_cast<std::ptrdiff_t>(crc_at + 4);
    auto last = archive.begin() + static_cast<std::ptrdiff_t>(end);
    auto hit = std::search(first, last, from.begin(), from.end());
    // Short-circuiting means `nth` counts down only on headers that hold `from`. Within one
    // header, only the first occurrence is replaced.
    if (hit != last && nth-- == 0) {
      std::copy(to.begin(), to.end(), hit);
      const auto crc = static_cast<std::uint32_t>(
          ::crc32(0, archive.data() + crc_at + 4, static_cast<uInt>(end - (crc_at + 4))));
      // The new CRC-32 is stored little-endian over the old one.
      for (int i = 0; i < 4; ++i) archive[crc_at + i] = static_cast<std::uint8_t>(crc >> (8 * i));
      return;
    }
    // The next block starts after this header and its data area.
    pos = end + data;
  }
  FAIL() << "no header holds " << from;
}

namespace {

// ---- RAR 5 file headers ----

void put_vint(std::string& out, std::uint64_t v) {
  // Inverse of read_vint: 300 becomes 0xAC 0x02. The do-while writes a single 0x00 for zero.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
}

// Reads a variable-length integer of `body` at `pos`; throws nothing, the
// fixtures it reads come from the rar tool.
std::uint64_t take_vint(std::string_view body, std::size_t& pos) {
  // Unlike read_vint, it has no byte limit and reports nothing. At the end of `body` it returns
  // whatever value it has gathered so far.
  std::uint64_t v = 0;
  for (int shift = 0; pos < body.size(); shift += 7) {
    const auto b = static_cast<std::uint8_t>(body[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// RAR 1.5-4 block types and flag bits. kLongBlock is set on every block whose fields begin with a
// 32-bit data size.
constexpr std::uint8_t kMainHead = 0x73, kFileHead = 0x74, kCommentHead = 0x75, kEndHead = 0x7B;
constexpr std::uint16_t kMainVolume = 0x0001, kMainComment = 0x0002, kMainFirstVolume = 0x0100;
constexpr std::uint16_t kFileSplitBefore = 0x01, kFileSplitAfter = 0x02, kFileComment = 0x08, kFileDirectory = 0xE0,
                        kFileUnicode = 0x200, kLongBlock = 0x8000;
constexpr std::uint16_t kEndNextVolume = 0x0001, kEndSkipIfUnknown = 0x4000;
// 2020-01-01 00:00:00 as an MS-DOS date and time.
constexpr std::uint32_t kDosTime = ((2020 - 1980) << 25) | (1 << 21) | (1 << 16);

// zlib CRC-32 with a zero seed. Header checksums keep only its low 16 bits.
std::uint32_t crc(std::string_view data) {
  const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  return static_cast<std::uint32_t>(::crc32(0, bytes, static_cast<uInt>(data.size())));
}

// Little-endian; bits above the 16th or 32nd are dropped.
void put16(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>(v >> (8 * i));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

}  // namespace

std::string packed_unicode_name(std::string_view utf8) {
  const std::vector<std::uint8_t> units = utf8_to_utf16le(utf8);
  std::string out;
  // Each ASCII byte is kept as it is. Each non-ASCII character becomes one '_': lead bytes add it,
  // and continuation bytes (10xxxxxx) are skipped.
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) out += static_cast<char>(b);
    else if ((b & 0xC0) != 0x80) out += '_';
  }
  out += '\0';
  out += '\0';  // high byte
  // The UTF-16LE bytes go out in groups of eight, which is four units, each group behind one flag
  // byte. For "名前" the four bytes form one group behind a single 0xAA. A short last group keeps
  // the full flag byte.
  for (std::size_t i = 0; i < units.size(); i += 8) {
    out += static_cast<char>(0xAA);  // code 2 for each of four units
    const std::size_t n = std::min<std::size_t>(8, units.size() - i);
    out.append(reinterpret_cast<const char*>(units.data() + i), n);
  }
  return out;
}

namespace {

// A block: its CRC (low 16 bits of the CRC-32 of what follows it, up to the
// end of `rest`), then type, flags, size, `rest`, and `embedded`: a block
// inside the header that its size counts and its CRC does not.
void block(std::string& out, std::uint8_t type, std::uint16_t flags, const std::string& rest,
           const std::string& embedded = {}, std::optional<std::size_t> checksum_over = {}) {
  std::string head;
  head += static_cast<char>(type);
  put16(head, flags);
  // The size counts 2 CRC bytes, type and flags (3), 2 size bytes, `rest` and `embedded`. A main
  // header with six field bytes and no comment is 2 + 3 + 2 + 6 = 13.
  put16(head, static_cast<std::uint32_t>(2 + head.size() + 2 + rest.size() + embedded.size()));
  head += rest;
  // The CRC covers type through `rest`, or only its first checksum_over bytes, and never
  // `embedded`.
  put16(out, crc(std::string_view(head).substr(0, checksum_over.value_or(head.size()))) & 0xFFFF);
  out += head;
  out += embedded;
}

// An old-style comment block (stored text), as RAR 1.5 and 2.0 embed it in
// the main header or a file header; its CRC covers its fixed fields only.
std::string comment_block(const std::string& text) {
  // Fields: text length, version, method and a 16-bit CRC of the text. The text is appended after
  // the block, so its own size field leaves it out, while an enclosing header's size counts it
  // through `embedded`.
  std::string rest;
  put16(rest, static_cast<std::uint32_t>(text.size()));
  rest += static_cast<char>(15);    // version needed
  rest += static_cast<char>(0x30);  // stored
  put16(rest, crc(text) & 0xFFFF);
  std::string out;
  block(out, kCommentHead, 0, rest);
  return out + text;
}

std::string archive_start(std::uint16_t main_flags, const std::string& comment = {}) {
  // The seven-byte RAR 1.5-4 marker, its last byte a zero added separately because a string
  // literal would stop there.
  std::string out = "Rar!\x1A\x07";
  out += '\0';
  if (comment.empty()) {
    // The main header's six field bytes are all zero. A comment sets kMainComment and rides inside
    // the header, outside its CRC.
    block(out, kMainHead, main_flags, std::string(6, '\0'));
  } else {
    block(out, kMainHead, main_flags | kMainComment, std::string(6, '\0'), comment_block(comment));
  }
  return out;
}

// A stored file header followed by `data` (the part of the file in this volume).
void file_block(std::string& out, const Rar4Entry& e, std::string_view data, std::uint16_t split_flags,
                std::uint32_t file_crc) {
  const bool ascii = std::all_of(e.name.begin(), e.name.end(), [](unsigned char c) { return c < 0x80; });
  // A given name_field is stored exactly as given, with unicode_flag deciding the flag. Otherwise
  // an ASCII name is stored as it is and any other name is packed.
  const bool unicode = e.name_field ? e.unicode_flag : !ascii;
  const std::string name = e.name_field ? *e.name_field : ascii ? e.name : packed_unicode_name(e.name);
  std::string rest;
  // The packed size is this volume's piece, while the unpacked size is always the whole file, so
  // split pieces share one unpacked size.
  put32(rest, static_cast<std::uint32_t>(data.size()));
  put32(rest, static_cast<std::uint32_t>(e.data.size()));
  rest += static_cast<char>(e.host);
  put32(rest, file_crc);
  put32(rest, kDosTime);
  rest += static_cast<char>(e.version);
  rest += static_cast<char>(0x30);  // stored
  put16(rest, static_cast<std::uint32_t>(name.size()));
  // The defaults are octal Unix modes: a folder 040755, a file 0100644.
  put32(rest, e.attributes.value_or(e.dir ? 040755 : 0100644));
  rest += name;
  std::uint16_t flags = kLongBlock | split_flags;
  if (e.dir) flags |= kFileDirectory;
  if (unicode) flags |= kFileUnicode;
  if (!e.comment.empty()) flags |= kFileComment;
  block(out, kFileHead, flags, rest, e.comment.empty() ? std::string() : comment_block(e.comment));
  out += data;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }


}  // namespace

// Fields of the old service block: a zero data size, subtype 0x101, level 0, owner and group
// lengths, then both names with no separator.
Rar4Block rar4_unix_owner(const std::string& owner, const std::string& group) {
  constexpr std::uint8_t kOldService = 0x77;
  constexpr std::uint16_t kUnixOwner = 0x101;
  Rar4Block b;
  b.type = kOldService;
  put32(b.fields, 0);  // no data
  put16(b.fields, kUnixOwner);
  b.fields += '\0';  // level
  put16(b.fields, static_cast<std::uint32_t>(owner.size()));
  put16(b.fields, static_cast<std::uint32_t>(group.size()));
  b.fields += owner + group;
  return b;
}

// The data is one 512-byte sector plus 2 bytes per protected sector, all 0x5A. Two sectors give
// 1028 bytes.
Rar4Block rar4_recovery_record(std::uint16_t sectors) {
  constexpr std::uint8_t kProtect = 0x78;
  constexpr std::size_t kSector = 512;
  Rar4Block b;
  b.type = kProtect;
  b.data = std::string(sectors * kSector + 2u * sectors, '\x5A');
  put32(b.fields, static_cast<std::uint32_t>(b.data.size()));
  b.fields += '\x01';  // version
  put16(b.fields, sectors);
  put32(b.fields, sectors);  // blocks protected
  b.fields += "Protect!";
  return b;
}

// File blocks carry the CRC-32 of the entry's whole data. Each extra block follows its entry's
// data, with its own data after its header. The end block is optional because of Rar4Options.
std::vector<std::uint8_t> rar4_archive(const std::vector<Rar4Entry>& entries, const Rar4Options& options) {
  std::string out = archive_start(0, options.comment);
  for (const auto& e : entries) {
    file_block(out, e, e.data, 0, crc(e.data));
    for (const auto& b : e.after) {
      block(out, b.type, kLongBlock, b.fields, {}, b.checksum_over);
      out += b.data;
    }
  }
  if (options.end_block) block(out, kEndHead, kEndSkipIfUnknown, "");
  return bytes_of(out);
}

fs::path write_rar4_volumes(const fs::path& folder, const std::string& stem, const Rar4Entry& before,
                            const Rar4Entry& split, std::size_t cut) {
  std::vector<std::string_view> pieces;
  // Pieces are `cut` bytes each, the last holding the remainder: 10 bytes cut by 4 give 4, 4 and
  // 2. An empty `split.data` gives no piece and writes no volume, yet the path is still returned.
  for (std::size_t at = 0; at < split.data.size(); at += cut)
    pieces.push_back(std::string_view(split.data).substr(at, cut));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool first = i == 0, last = i + 1 == pieces.size();
    // Every volume marks itself as part of a set; only the first also carries the first-volume
    // flag and holds `before`.
    std::string out = archive_start(kMainVolume | (first ? kMainFirstVolume : 0));
    if (first) file_block(out, before, before.data, 0, crc(before.data));
    // Every piece but the last carries the CRC-32 of its own bytes; the last
    // one that of the whole file.
    const std::uint16_t flags = (first ? 0 : kFileSplitBefore) | (last ? 0 : kFileSplitAfter);
    file_block(out, split, pieces[i], flags, last ? crc(split.data) : crc(pieces[i]));
    // All but the last end block announce a next volume.
    block(out, kEndHead, kEndSkipIfUnknown | (last ? 0 : kEndNextVolume), "");
    char suffix[8];
    // Volume i gets r{i-1}: i = 1 gives r00 and i = 2 gives r01. The suffix computed for the first
    // volume is never used.
    std::snprintf(suffix, sizeof suffix, "r%02zu", i - 1);
    write_bytes(folder / (stem + "." + (first ? std::string("rar") : std::string(suffix))), bytes_of(out));
  }
  return folder / (stem + ".rar");
}

// Walks the RAR 5 blocks without checking CRCs. For a file header it parses file flags, unpacked
// size, attributes, the optional 4-byte mtime and CRC, compression, host and name, and treats
// everything after the name as the extra area. For the entry named exactly `name`, it rebuilds
// that header and splices it in place of the old one, keeping the data area behind it.
void rewrite_rar5_link(std::vector<std::uint8_t>& archive, std::string_view name, const Rar5Link& link) {
  constexpr std::uint64_t kFileHeader = 2, kHasExtra = 0x01, kHasData = 0x02;
  constexpr std::uint64_t kFileDir = 0x01, kFileTime = 0x02, kFileCrc = 0x04, kRedirRecord = 5;
  constexpr std::uint64_t kHostWindows = 0, kWindowsFolder = 0x10, kWindowsFile = 0x20, kReparsePoint = 0x400;
  const std::string bytes(archive.begin(), archive.end());
  std::size_t pos = 8;
  while (pos + 4 < bytes.size()) {
    std::size_t p = pos + 4;
    const std::uint64_t size = take_vint(bytes, p);
    const std::string_view body = std::string_view(bytes).substr(p, size);
    const std::size_t end = p + size;
    std::size_t q = 0;
    const std::uint64_t type = take_vint(body, q), flags = take_vint(body, q);
    const std::uint64_t extra = (flags & kHasExtra) ? take_vint(body, q) : 0;
    const std::uint64_t data = (flags & kHasData) ? take_vint(body, q) : 0;
    if (type == kFileHeader) {
      std::uint64_t file_flags = take_vint(body, q);
      const std::uint64_t unpacked = take_vint(body, q);
      take_vint(body, q);  // attributes
      const std::string_view times = body.substr(q, ((file_flags & kFileTime) ? 4 : 0) + ((file_flags & kFileCrc) ? 4 : 0));
      q += times.size();
      const std::uint64_t compression = take_vint(body, q);
      take_vint(body, q);  // host
      const std::uint64_t name_size = take_vint(body, q);
      const std::string_view stored = body.substr(q, name_size);
      q += name_size;
      if (stored == name) {
        // The extra records, the link's record rewritten.
        std::string records;
        std::size_t r = q;
        // Each extra record is a size vint, then a type vint and the record data, the size
        // counting both. Records other than the redirection record are copied unchanged. An entry
        // without one gains no redirection record.
        while (r < body.size()) {
          const std::size_t at = r;
          const std::uint64_t record_size = take_vint(body, r);
          const std::size_t record_end = r + record_size;
          if (take_vint(body, r) != kRedirRecord) {
            records += body.substr(at, record_end - at);
          } else {
            std::string redir;
            // The new redirection record holds type 5, the link type, 1 for a folder link, then
            // the target's length and bytes.
            put_vint(redir, kRedirRecord);
            put_vint(redir, static_cast<std::uint64_t>(link.type));
            put_vint(redir, link.folder ? 1 : 0);
            put_vint(redir, link.target.size());
            redir += link.target;
            put_vint(records, redir.size());
            records += redir;
          }
          r = record_end;
        }
        file_flags = link.folder ? (file_flags | kFileDir) : (file_flags & ~kFileDir);
        std::string out;
        put_vint(out, type);
        // The extra-area flag is forced on and its size set to the rebuilt records. The data size
        // stays the same because the data area is kept.
        put_vint(out, flags | kHasExtra);
        put_vint(out, records.size());
        if (flags & kHasData) put_vint(out, data);
        put_vint(out, file_flags);
        put_vint(out, unpacked);
        // Attributes and host become Windows, a folder or file attribute combined with the
        // reparse-point bit.
        put_vint(out, link.folder ? kWindowsFolder | kReparsePoint : kWindowsFile | kReparsePoint);
        out += times;
        put_vint(out, compression);
        put_vint(out, kHostWindows);
        put_vint(out, stored.size());
        out += stored;
        out += records;
        std::string header;
        put_vint(header, out.size());
        header += out;
        // The CRC-32 covers the new size vint and body, the same span patch_header recomputes, and
        // is written little-endian before them.
        const auto c = crc(header);
        std::string whole;
        for (int i = 0; i < 4; ++i) whole += static_cast<char>(c >> (8 * i));
        whole += header;
        const std::string rewritten = bytes.substr(0, pos) + whole + bytes.substr(end);
        archive.assign(rewritten.begin(), rewritten.end());
        return;
      }
    }
    // Steps over the data area. The extra size is parsed only to reach the data size.
    pos = end + data;
    (void)extra;
  }
  FAIL() << "no entry " << name;
}

}  // namespace pz::test::rar
