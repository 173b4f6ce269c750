/*
 * Tests for tar header number parsing and for TarReader's walk over archive bytes. Crafted builds
 * single header blocks field by field and fills in the checksum in done(). member, pax_record and
 * append_data assemble whole archives in memory, and walk feeds them to a TarReader through
 * MemReader, collecting entries, their data and the first error. The cases cover GNU long names,
 * pax extended and global headers, the ustar prefix, base-256 numbers, GNU and pax sparse members,
 * types that store no data, and damaged input, most of them read both as a stream and with
 * seeking. Some tests make real archives with the system tar command and need it present.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tar/tar_header.hpp"
#include "tar/tar_reader.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A header block built field by field, with its checksum filled in last.
struct Crafted {
  // The block starts zeroed, so any field not written stays NUL.
  tar::HeaderBlock b{};
  // Sets the name (at most 100 bytes), mode 0644, size 0, a fixed mtime and the type flag at 156.
  // The magic at 257 is GNU's "ustar  \0" or POSIX "ustar\0" with version "00". Callers overwrite
  // fields afterwards and must call done() last.
  explicit Crafted(std::string_view name, char type = '0', bool gnu = false) {
    std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    octal(100, 8, 0644);
    octal(124, 12, 0);
    octal(136, 12, 1700000000);
    b[156] = static_cast<std::uint8_t>(type);
    std::memcpy(b.data() + 257, gnu ? "ustar  \0" : "ustar\0" "00", 8);
  }
  // Writes the value as len-1 octal digits, zero-padded on the left, then a NUL; only the low
  // len-1 digits fit. Example: off 100, len 8, v 0644 gives "0000644\0".
  void octal(std::size_t off, std::size_t len, std::uint64_t v) {
    std::string s(len - 1, '0');
    for (std::size_t i = len - 1; i-- > 0 && v; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    std::memcpy(b.data() + off, s.data(), len - 1);
    b[off + len - 1] = 0;
  }
  // Base-256 form: the first byte 0x80 marks a binary number, and the remaining bytes hold v
  // big-endian. Example: len 12, v 5 gives 0x80, ten zero bytes, then 0x05.
  void base256(std::size_t off, std::size_t len, std::uint64_t v) {
    std::memset(b.data() + off, 0, len);
    b[off] = 0x80;
    for (std::size_t i = len; i-- > 1 && v; v >>= 8) b[off + i] = static_cast<std::uint8_t>(v & 0xFF);
  }
  void text(std::size_t off, std::string_view s) { std::memcpy(b.data() + off, s.data(), s.size()); }
  // The checksum is the sum of all bytes with the checksum field counted as eight spaces.
  // octal(148, 7, …) writes six digits and a NUL, and byte 155 becomes a space. Calling it again
  // after changing bytes recomputes the sum.
  tar::HeaderBlock done() {
    std::memset(b.data() + 148, ' ', 8);
    std::uint64_t sum = 0;
    for (auto c : b) sum += c;
    octal(148, 7, sum);
    b[155] = ' ';
    return b;
  }
};

void append(std::string& out, const tar::HeaderBlock& b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}
// Pads with NULs to a whole number of 512-byte blocks. 5 bytes get 507 NULs, while 512 or 0 bytes
// get none, thanks to the outer % 512.
void append_data(std::string& out, std::string_view data) {
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
}
// One regular member: a header whose size field is the data length, then the padded data.
std::string member(std::string_view name, std::string_view data, char type = '0') {
  Crafted h(name, type);
  h.octal(124, 12, data.size());
  std::string out;
  append(out, h.done());
  append_data(out, data);
  return out;
}
// A pax record reads "<len> key=value\n", and len counts its own digits too. body covers the
// space, key, '=', value and newline, and len grows until its digits plus body equal it. Example:
// "size", "3" gives body 8, then len 9, which is "9 size=3\n".
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}
// Two zero blocks mark the end of an archive.
std::string end_blocks() { return std::string(1024, '\0'); }

// data[i] belongs to entries[i]; error holds the first failure, after which the walk stops.
struct Walked {
  std::vector<tar::TarEntry> entries;
  std::vector<std::string> data;
  std::optional<io::Error> error;
};

// Walks the members; with `seeking`, passes over data by seeking, reading
// only every other member's data.
Walked walk(const std::string& bytes, bool seeking = false) {
  io::MemReader input(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // The three-argument reader, given the input twice and the byte count, is the form these tests
  // use for seeking.
  auto reader_box = seeking ? std::make_unique<tar::TarReader>(input, input, bytes.size())
                            : std::make_unique<tar::TarReader>(input);
  tar::TarReader& reader = *reader_box;
  Walked w;
  for (;;) {
    // next() gives an error, an empty optional at the archive's end, or the next entry.
    auto next = reader.next();
    if (!next) {
      w.error = next.error();
      return w;
    }
    if (!*next) return w;
    w.entries.push_back(**next);
    // The first, third, fifth… entries leave their data unread, so the reader must pass over it.
    // An empty string keeps data lined up with entries.
    if (seeking && w.entries.size() % 2 == 1) {
      w.data.emplace_back();
      continue;
    }
    std::vector<std::uint8_t> data;
    // A failure while reading a member's data is recorded and ends the walk.
    if (auto r = io::read_to_end(reader.data(), data); !r) {
      w.error = r.error();
      return w;
    }
    w.data.emplace_back(data.begin(), data.end());
  }
}

// Octal fields may have leading zeros or spaces, and an all-NUL field reads 0. A non-octal
// character gives nullopt. With a 0x80 first byte the rest is base-256: 1 at index 9 of 12 is 256²
// = 65536, and at index 4 it is 256⁷ = 2⁵⁶. A field starting 0xFF gives nullopt.
TEST(TarHeaderTest, NumericFields) {
  auto f = [](std::vector<std::uint8_t> v) { return tar::parse_numeric_field(v); };
  auto s = [](std::string t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  EXPECT_EQ(f(s("0000644\0")), 0644u);
  EXPECT_EQ(f(s("  644 \0")), 0644u);
  EXPECT_EQ(f(s(std::string(8, '\0'))), 0u);
  EXPECT_EQ(f(s("12x4")), std::nullopt);
  EXPECT_EQ(f({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), 65536u);
  EXPECT_EQ(f({0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), 1ull << 56);
  EXPECT_EQ(f({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), std::nullopt);
}

// Five constructs yield four entries. The L and K records fold into the symlink after them, the x
// and g headers list nothing themselves, and the ustar and base-256 members follow.
TEST(TarReaderTest, FoldsLongNamesPaxAndUstarPrefix) {
  const std::string long_name(150, 'n');
  const std::string long_link(130, 'k');
  std::string bytes;
  // GNU long name and long link records.
  {
    Crafted l("././@LongLink", 'L', true);
    // The size counts the trailing NUL appended with the name.
    l.octal(124, 12, long_name.size() + 1);
    append(bytes, l.done());
    append_data(bytes, long_name + '\0');
    Crafted k("././@LongLink", 'K', true);
    k.octal(124, 12, long_link.size() + 1);
    append(bytes, k.done());
    append_data(bytes, long_link + '\0');
    // A symlink header with the short name "short"; the two long records above replace its name
    // and target.
    append(bytes, Crafted("short", '2', true).done());
  }
  // A pax header whose path, linkpath and size win over the header's fields.
  {
    // The expected mtime 1234 shows the fractional part of "1234.5" is dropped, and the "comment"
    // record leaves no trace on the entry.
    const std::string recs = pax_record("path", "pax/named.txt") + pax_record("mtime", "1234.5") +
                             pax_record("size", "3") + pax_record("comment", "ignored");
    Crafted x("PaxHeaders/x", 'x');
    x.octal(124, 12, recs.size());
    append(bytes, x.done());
    append_data(bytes, recs);
    Crafted h("header-name", '0');
    h.octal(124, 12, 999);  // the pax size stands instead
    append(bytes, h.done());
    // Only 3 data bytes follow, so honouring the header's 999 would misplace every later header.
    append_data(bytes, "abc");
  }
  // A global pax header is dropped, not listed.
  {
    const std::string recs = pax_record("comment", "global");
    Crafted g("pax_global_header", 'g');
    g.octal(124, 12, recs.size());
    append(bytes, g.done());
    append_data(bytes, recs);
  }
  // ustar: prefix + "/" + name.
  {
    // Type '\0' is listed as '0' (a regular file), and the prefix field at 345 is joined before
    // the name.
    Crafted u("file.txt", '\0');
    u.text(345, "some/prefix");
    append(bytes, u.done());
  }
  // Base-256 size and time.
  {
    Crafted b("b256.bin", '0');
    // Size 5 and mtime 0, both in base-256.
    b.base256(124, 12, 5);
    b.base256(136, 12, 0);
    append(bytes, b.done());
    append_data(bytes, "12345");
  }
  bytes += end_blocks();

  const auto w = walk(bytes);
  // The streamed text is evaluated only when the assertion fails, that is, when an error is
  // present.
  ASSERT_FALSE(w.error) << w.error->text;
  ASSERT_EQ(w.entries.size(), 4u);
  EXPECT_EQ(w.entries[0].path, long_name);
  EXPECT_EQ(w.entries[0].link_name, long_link);
  EXPECT_TRUE(w.entries[0].is_symlink());
  EXPECT_EQ(w.entries[1].path, "pax/named.txt");
  EXPECT_EQ(w.entries[1].size, 3u);
  EXPECT_EQ(w.entries[1].mtime, 1234u);
  EXPECT_EQ(w.data[1], "abc");
  EXPECT_EQ(w.entries[2].path, "some/prefix/file.txt");
  EXPECT_EQ(w.entries[2].type, '0');
  EXPECT_EQ(w.entries[3].size, 5u);
  EXPECT_EQ(w.entries[3].mtime, 0u);
  EXPECT_EQ(w.data[3], "12345");
}

TEST(TarReaderTest, GnuSparseMemberReadsHolesAsZeros) {
  // Real size 3000: data "AAAA" at 0 and "BB" at 2048, the rest holes; one
  // entry in the header, one in an extension block.
  Crafted s("sparse.bin", 'S', true);
  // The size field holds the 6 stored bytes. The first map entry (offset at 386, length at 398) is
  // 0 and 4, byte 482 says an extension block follows, and 483 holds the real size 3000.
  s.octal(124, 12, 6);
  s.octal(386, 12, 0);
  s.octal(398, 12, 4);
  s.b[482] = 1;
  s.octal(483, 12, 3000);
  std::string bytes;
  append(bytes, s.done());
  // An extension block with no checksum: 24-byte entries (12-byte offset, 12-byte length) from its
  // start. Here the one entry is offset 2048, length 2; tmp is only borrowed for octal().
  tar::HeaderBlock ext{};
  Crafted tmp("x");
  tmp.octal(0, 12, 2048);
  tmp.octal(12, 12, 2);
  std::memcpy(ext.data(), tmp.b.data(), 24);
  append(bytes, ext);
  // The stored pieces, "AAAA" then "BB", back to back in one padded block.
  append_data(bytes, "AAAABB");
  bytes += member("after.txt", "z");
  bytes += end_blocks();

  const auto w = walk(bytes);
  ASSERT_FALSE(w.error) << w.error->text;
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].size, 3000u);
  std::string want(3000, '\0');
  want.replace(0, 4, "AAAA");
  want.replace(2048, 2, "BB");
  EXPECT_EQ(w.data[0], want);
  EXPECT_EQ(w.entries[1].path, "after.txt");
  EXPECT_EQ(w.data[1], "z");
}

// A sparse member whose map goes on block after block, the way a small
// compressed stream can make it: the walk stops at a bounded map instead of
// gathering it whole.
TEST(TarReaderTest, EndlessSparseMapIsDamage) {
  // The size field stays 0, and the header's one map entry is an empty segment at offset 0.
  Crafted s("sparse.bin", 'S', true);
  s.octal(386, 12, 0);
  s.octal(398, 12, 0);
  s.b[482] = 1;
  const tar::HeaderBlock header = s.done();
  // Empty segments at offset 0, every block saying that another follows.
  tar::HeaderBlock ext{};
  // Every 12-byte number field of the extension entries becomes eleven '0' digits with a NUL
  // after, so each entry is an empty segment at offset 0.
  for (std::size_t i = 0; i < tar::field::kExtSparseEntries * 24; i += 12) std::memset(ext.data() + i, '0', 11);
  // The extended flag is set in the repeated block, so the map never ends by itself.
  ext[tar::field::kExtIsExtended] = 1;

  // The header, then extension blocks without end, made as they are read.
  class Endless final : public io::Reader {
   public:
    // The first 512 bytes come from the header, and every block after that is the same extension
    // block. at_ counts the bytes handed out so far.
    Endless(const tar::HeaderBlock& header, const tar::HeaderBlock& ext) : header_(header), ext_(ext) {}
    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      const tar::HeaderBlock& block = at_ < 512 ? header_ : ext_;
      const std::size_t in_block = static_cast<std::size_t>(at_ % 512);
      // A read never crosses a block boundary, so each block is served from the right source.
      const std::size_t n = std::min(buf.size(), 512 - in_block);
      std::memcpy(buf.data(), block.data() + in_block, n);
      at_ += n;
      return n;
    }
    std::uint64_t at_ = 0;

   private:
    const tar::HeaderBlock &header_, &ext_;
  } input(header, ext);
  tar::TarReader reader(input);
  auto next = reader.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, io::ErrorKind::InvalidData);
  EXPECT_EQ(next.error().text, "damaged tar header: sparse map too large");
  // About a million segments: 50,000 blocks, and no more than the reader's
  // buffer beyond them.
  EXPECT_LT(input.at_, std::uint64_t{26} << 20);
}

TEST(TarReaderTest, SparseMemberOfRealGnuTar) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  // Builds a 3 MiB file of holes with "start" at 0 and "end" at 2 MiB, and archives it with GNU
  // sparse entries. A second member "t" is then appended with -rf.
  ASSERT_EQ(test::run("dd if=/dev/zero of=holes bs=1 count=0 seek=3M 2>/dev/null"
                      " && printf start | dd of=holes conv=notrunc 2>/dev/null"
                      " && printf end | dd of=holes bs=1 seek=2097152 conv=notrunc 2>/dev/null"
                      " && tar --format=gnu --sparse -cf s.tar holes"
                      " && printf tail > t && tar --format=gnu -rf s.tar t",
                      dir.path()),
            0);
  const auto w = walk(test::read_file(dir / "s.tar"));
  ASSERT_FALSE(w.error) << w.error->text;
  ASSERT_EQ(w.entries.size(), 2u);
  // 3u << 20 is 3,145,728, the file's full size with its holes.
  EXPECT_EQ(w.entries[0].size, 3u << 20);
  EXPECT_EQ(w.data[0], test::read_file(dir / "holes"));
  EXPECT_EQ(w.data[1], "tail");
}

TEST(TarReaderTest, DamageIsAnErrorOfTheWalk) {
  // The good archive has a.txt's header and data (blocks 0–1), then b.txt's header (block 2) and
  // two data blocks for its 700 bytes.
  const std::string good = member("a.txt", "hello") + member("b.txt", std::string(700, 'b'));
  struct Case {
    const char* what;
    std::string bytes;
    // The number of entries listed in full before the damage is met.
    std::size_t entries_before;
  };
  std::string bad_sum = good + end_blocks();
  // Byte 1034 is offset 10 of block 2, in b.txt's name, so its checksum no longer matches and only
  // a.txt is listed.
  bad_sum[512 * 2 + 10] ^= 1;  // inside b.txt's header
  std::string bad_size = member("x", "") + end_blocks();
  // 'z' is not an octal digit, so the size field cannot be parsed.
  std::memcpy(bad_size.data() + 124, "99999z99999", 11);
  {  // recompute the checksum so that only the size field is wrong
    tar::HeaderBlock h;
    std::memcpy(h.data(), bad_size.data(), 512);
    Crafted c("x");
    // The damaged block is copied into a Crafted so that done() recomputes its checksum over the
    // new bytes.
    c.b = h;
    h = c.done();
    std::memcpy(bad_size.data(), h.data(), 512);
  }
  const Case cases[] = {
      {"checksum", bad_sum, 1},
      {"cut inside data", good.substr(0, 512 * 3 + 100), 1},
      {"cut inside a header", good.substr(0, 512 * 2 + 100), 1},
      {"size field", bad_size, 0},
  };
  for (bool seeking : {false, true}) {
    for (const auto& c : cases) {
      const auto w = walk(c.bytes, seeking);
      EXPECT_TRUE(w.error.has_value()) << c.what << " seeking " << seeking;
      // For "cut inside data" b.txt's header is whole, so b.txt is listed before the missing bytes
      // fail.
      EXPECT_EQ(w.entries.size(), c.entries_before + (std::string(c.what) == "cut inside data" ? 1 : 0)) << c.what;
    }
    // A stream that ends between members (no end blocks) is a clean end.
    const auto w = walk(good, seeking);
    EXPECT_FALSE(w.error);
    EXPECT_EQ(w.entries.size(), 2u);
  }
  // Seeking past the data of a member that the stream cuts short fails too.
  const std::string cut = member("big", std::string(5000, 'x')).substr(0, 3000);
  io::MemReader input(std::vector<std::uint8_t>(cut.begin(), cut.end()));
  tar::TarReader reader(input, input, cut.size());
  // The entry is taken and its data left unread, so the second next() has to seek past data that
  // is not there.
  ASSERT_TRUE(reader.next().value().has_value());
  auto after = reader.next();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, io::ErrorKind::UnexpectedEof);
}

// tar writes the same files in gnu, pax and ustar formats. The 151-byte path (80-byte folder, '/',
// 70-byte file) fits ustar only through its prefix field, while the link target needs GNU or pax
// records.
TEST(TarReaderTest, RealToolFormats) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  const std::string long_dir(80, 'd'), long_file(70, 'f');
  test::write_file(dir / "src" / long_dir / long_file, "long");
  test::write_file(dir / "src/a.txt", "a");
  // ustar has no room for a link target over 100 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"gnu", long_dir + "/" + long_file}, {"pax", long_dir + "/" + long_file}, {"ustar", "a.txt"}};
  for (const auto& [format, link] : cases) {
    // The link is removed first so that create_symlink can make it again with this case's target.
    fs::remove(dir / "src/ln");
    fs::create_symlink(link, dir / "src/ln");
    const std::string file = std::string(format) + ".tar";
    // Entries come in the order a.txt, ln, the folder, then the file inside it, which is what the
    // checks at indexes 1–3 rely on.
    const std::string command = std::string("tar --format=") + format + " -cf ../" + file + " a.txt ln " + long_dir;
    ASSERT_EQ(test::run(command, dir / "src"), 0);
    const auto w = walk(test::read_file(dir / file));
    ASSERT_FALSE(w.error) << format << ": " << w.error->text;
    ASSERT_EQ(w.entries.size(), 4u) << format;
    EXPECT_EQ(w.entries[1].path, "ln");
    EXPECT_EQ(w.entries[1].link_name, link) << format;
    EXPECT_EQ(w.entries[2].path, long_dir + "/") << format;
    EXPECT_TRUE(w.entries[2].is_dir());
    EXPECT_EQ(w.entries[3].path, long_dir + "/" + long_file) << format;
    EXPECT_EQ(w.data[3], "long");
  }
}

// Padding before a number, as GNU tar reads it: one NUL, then spaces; a NUL
// after the padding is an empty field.
TEST(TarHeaderTest, NumericFieldPadding) {
  auto f = [](std::string t) { return tar::parse_numeric_field(std::vector<std::uint8_t>(t.begin(), t.end())); };
  // Octal "16" is 14. A leading NUL followed by another NUL reads as empty, so 0. One NUL, then
  // digits, reads 14. Spaces and then a NUL read 0. Reading stops at a NUL or space after the
  // digits, so "junk" is ignored.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {std::string(9, '\0') + "16\0", 0},
      {std::string("\0" "0000000016\0", 12), 14},
      {"         16\0", 14},
      {std::string(" \t 16 \0", 7), 14},
      {std::string("   \0" "16", 6), 0},
      {std::string("0000016\0" "junk", 12), 14},
      {"0000016 ", 14},
      {"16x", std::nullopt},
      {std::string(12, ' '), 0},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(f(field), want) << testing::PrintToString(field);
}

// Links, devices, folders and FIFOs store no data, whatever their size fields
// say; the listed size stays the field's.
TEST(TarReaderTest, TypesWithoutDataStoreNone) {
  std::string bytes;
  for (const char type : {'1', '2', '3', '4', '5', '6'}) {
    Crafted h(std::string("type-") + type, type);
    // The size field is 1000 plus the type's character code, e.g. 1049 for '1'. No data follows,
    // so the next header is found only if none is consumed.
    h.octal(124, 12, 1000 + type);
    append(bytes, h.done());
  }
  // A pax size on a link is no data either.
  const std::string recs = pax_record("size", "700");
  Crafted x("PaxHeaders/l", 'x');
  x.octal(124, 12, recs.size());
  append(bytes, x.done());
  append_data(bytes, recs);
  // A symlink after a pax header that gives size 700; it too must store nothing.
  append(bytes, Crafted("pax-link", '2').done());
  bytes += member("last.txt", "last");
  bytes += end_blocks();
  for (bool seeking : {false, true}) {
    const auto w = walk(bytes, seeking);
    ASSERT_FALSE(w.error) << w.error->text;
    // Six typed entries, pax-link and last.txt; the pax header itself is not listed.
    ASSERT_EQ(w.entries.size(), 8u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(w.entries[i].stored, 0u) << w.entries[i].path;
      EXPECT_EQ(w.entries[i].size, 1000u + w.entries[i].type);
    }
    EXPECT_EQ(w.entries[6].stored, 0u);
    EXPECT_EQ(w.entries[7].path, "last.txt");
    EXPECT_EQ(w.data[7], "last");
  }
}

// pax records as other writers fill them: a size with leading zeros; several
// extended headers before a member (the last one counts, and in it the last
// record of a key); global
// headers, whose names and time stand for every member after them unless the
// member's own headers give others.
TEST(TarReaderTest, PaxRecordsOfSeveralHeaders) {
  // Builds an extended ('x') or global ('g') header whose data is the given records.
  auto pax = [](char type, std::initializer_list<std::pair<std::string_view, std::string_view>> records) {
    std::string recs;
    for (const auto& [k, v] : records) recs += pax_record(k, v);
    Crafted x("PaxHeaders/x", type);
    x.octal(124, 12, recs.size());
    std::string out;
    append(out, x.done());
    append_data(out, recs);
    return out;
  };
  // A symlink header with its target in the link-name field at 157 and no data.
  auto link = [](std::string_view name, std::string_view target) {
    Crafted h(name, '2');
    h.text(157, target);
    std::string out;
    append(out, h.done());
    return out;
  };
  struct Want {
    std::string path, link, data;
    // Crafted's mtime is the default, which applies when no pax mtime reaches a member.
    std::uint64_t mtime = 1700000000;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Want> members;
  };
  // The size record's leading zeros still read as 5, which replaces the header's 999.
  std::string sized = pax('x', {{"size", "0000000000000000005"}});
  {
    Crafted h("sized.txt");
    h.octal(124, 12, 999);
    append(sized, h.done());
    append_data(sized, "hello");
  }
  // In "global names", link "l" takes the global path g-path and the global target g-target over
  // its own name and target. A later global header changes the path, while the earlier linkpath
  // still holds.
  const Case cases[] = {
      {"size with leading zeros", sized + member("after", "x"), {{"sized.txt", "", "hello"}, {"after", "", "x"}}},
      {"later header wins", pax('x', {{"path", "first"}}) + pax('x', {{"path", "second"}}) + member("name", "d"),
       {{"second", "", "d"}}},
      {"later record wins", pax('x', {{"path", "first"}, {"path", "second"}}) + member("name", "d"),
       {{"second", "", "d"}}},
      {"only the last header counts",
       pax('x', {{"path", "dropped"}}) + pax('x', {{"mtime", "99"}}) + member("name", "d"), {{"name", "", "d", 99}}},
      {"global time",
       pax('g', {{"mtime", "1234567890"}}) + member("a", "a") + pax('x', {{"mtime", "5"}}) + member("b", "b") +
           member("c", "c"),
       {{"a", "", "a", 1234567890}, {"b", "", "b", 5}, {"c", "", "c", 1234567890}}},
      {"global names",
       pax('g', {{"path", "g-path"}, {"linkpath", "g-target"}}) + member("a", "a") + pax('x', {{"path", "own"}}) +
           member("b", "b") + link("l", "own-target") + pax('g', {{"path", "h-path"}}) + member("c", "c"),
       {{"g-path", "g-target", "a"}, {"own", "g-target", "b"}, {"g-path", "g-target", ""}, {"h-path", "g-target", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = walk(c.bytes + end_blocks());
    ASSERT_FALSE(w.error) << w.error->text;
    ASSERT_EQ(w.entries.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(w.entries[i].path, c.members[i].path);
      EXPECT_EQ(w.entries[i].link_name, c.members[i].link);
      EXPECT_EQ(w.data[i], c.members[i].data);
      EXPECT_EQ(w.entries[i].mtime, c.members[i].mtime);
    }
  }
}

// GNU tar's sparse members of pax archives, every format: the real name and
// size, the map, and the stored pieces read with the holes passed over.
TEST(TarReaderTest, PaxSparseMembersOfRealGnuTar) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  // truncate makes 3 MiB of holes, and "start" and "end" are written at 0 and 2 MiB.
  ASSERT_EQ(test::run("truncate -s 3M holes && printf start | dd of=holes conv=notrunc status=none"
                      " && printf end | dd of=holes bs=1 seek=2097152 conv=notrunc status=none && printf tail > t",
                      dir.path()),
            0);
  // tar's three pax sparse versions: 0.0 and 0.1 keep the map in pax records, and 1.0 keeps it at
  // the start of the member's data.
  for (const char* version : {"0.0", "0.1", "1.0"}) {
    SCOPED_TRACE(version);
    const std::string archive = std::string("s") + version + ".tar";
    ASSERT_EQ(test::run(std::string("tar --format=posix --sparse --sparse-version=") + version + " -cf " + archive +
                            " holes t",
                        dir.path()),
              0);
    const std::string bytes = test::read_file(dir / archive);
    const auto w = walk(bytes);
    ASSERT_FALSE(w.error) << w.error->text;
    ASSERT_EQ(w.entries.size(), 2u);
    const tar::TarEntry& e = w.entries[0];
    EXPECT_EQ(e.path, "holes");
    EXPECT_EQ(e.size, 3u << 20);
    EXPECT_TRUE(e.sparse_member);
    ASSERT_FALSE(e.sparse.empty());
    EXPECT_EQ(e.sparse[0].offset, 0u);
    // The second stored piece starts at 2 MiB, where "end" was written.
    EXPECT_EQ(e.sparse[1].offset, 2u << 20);
    // Comparing with == inside EXPECT_TRUE means a mismatch does not print both 3 MiB strings.
    EXPECT_TRUE(w.data[0] == test::read_file(dir / "holes"));
    EXPECT_EQ(w.entries[1].path, "t");
    EXPECT_EQ(w.data[1], "tail");

    // Passing the holes reads only the stored pieces.
    io::MemReader input(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    // A second reader over the same bytes takes the data piece by piece instead of through
    // read_to_end.
    tar::TarReader reader(input);
    ASSERT_TRUE(reader.next().value());
    std::uint64_t stored = 0, holes = 0;
    std::string start(5, '\0');
    for (;;) {
      // A positive hole_ahead() is the run of zeros before the next stored bytes. pass_hole()
      // steps over it, so read() yields only stored bytes.
      if (const auto h = reader.data().hole_ahead(); h > 0) {
        holes += h;
        reader.data().pass_hole();
        continue;
      }
      std::uint8_t buf[1000];
      auto n = reader.data().read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      // Only the first stored piece is checked to begin with "start".
      if (stored == 0) start.assign(reinterpret_cast<const char*>(buf), 5);
      stored += *n;
    }
    EXPECT_EQ(start, "start");
    EXPECT_EQ(stored, e.stored);
    // Stored bytes and passed holes together make up the member's full size.
    EXPECT_EQ(stored + holes, e.size);
  }
}

// A damaged pax sparse map is its member's damage: reading the member's data
// fails, and the member after it is found, whether the data is read or
// passed over by seeking.
TEST(TarReaderTest, BadPaxSparseMaps) {
  // Builds an x header from the records, the member "GNUSparseFile.1/s" with the given data, then
  // the member "after" and the end blocks.
  auto sparse = [](std::initializer_list<std::pair<std::string_view, std::string_view>> records, std::string data) {
    std::string recs;
    for (const auto& [k, v] : records) recs += pax_record(k, v);
    Crafted x("PaxHeaders/s", 'x');
    x.octal(124, 12, recs.size());
    std::string out;
    append(out, x.done());
    append_data(out, recs);
    return out + member("GNUSparseFile.1/s", data) + member("after", "x") + end_blocks();
  };
  // A 1.0 map is text at the start of the data, padded to 512 bytes: a piece count, then an offset
  // and a length per line. Here "1\n4\n3\n" is one piece of 3 bytes at offset 4.
  auto map_block = [](std::string text) { return text + std::string(512 - text.size(), '\0'); };
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // none: read whole
    std::string data;
  };
  // In the 0.1 case, "2,2,8,1" puts "ab" at 2 and "c" at 8 of 9. An empty realsize value deletes
  // the record, so the size ends with the map at 4 + 3 = 7. "8,3" ends at 11, past the size 9.
  const Case cases[] = {
      {"1.0 map", sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.realsize", "10"}}, map_block("1\n4\n3\n") + "abc"),
       "", std::string(4, '\0') + "abc" + std::string(3, '\0')},
      {"0.1 map", sparse({{"GNU.sparse.map", "2,2,8,1"}, {"GNU.sparse.size", "9"}}, "abc"), "",
       std::string("\0\0ab\0\0\0\0c", 9)},
      {"0.0 map", sparse({{"GNU.sparse.numblocks", "1"}, {"GNU.sparse.offset", "3"}, {"GNU.sparse.numbytes", "2"},
                          {"GNU.sparse.size", "6"}},
                         "ab"),
       "", std::string("\0\0\0ab\0", 6)},
      {"real size deleted: the map's end",
       sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.realsize", "10"}, {"GNU.sparse.realsize", ""}},
              map_block("1\n4\n3\n") + "abc"),
       "", std::string(4, '\0') + "abc"},
      {"map beyond the size", sparse({{"GNU.sparse.map", "8,3"}, {"GNU.sparse.size", "9"}}, "abc"), "bad sparse map", ""},
      {"pieces out of order", sparse({{"GNU.sparse.map", "5,1,0,1"}, {"GNU.sparse.size", "9"}}, "ab"),
       "bad sparse map", ""},
      {"more stored than mapped", sparse({{"GNU.sparse.map", "0,1"}, {"GNU.sparse.size", "9"}}, "ab"),
       "bad sparse map", ""},
      {"odd map", sparse({{"GNU.sparse.map", "0,1,5"}, {"GNU.sparse.size", "9"}}, "a"), "bad sparse map", ""},
      {"length without offset", sparse({{"GNU.sparse.numbytes", "1"}}, "a"), "bad sparse map", ""},
      {"1.0 map not a number",
       sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.realsize", "10"}}, map_block("1\n4x\n3\n") + "abc"),
       "bad sparse map", ""},
      {"1.0 map past the data", sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.realsize", "10"}}, "1\n4\n"),
       "bad sparse map", ""},
      {"1.0 map too large",
       sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.realsize", "10"}}, map_block("99999999999\n")),
       "sparse map too large", ""},
      {"version 2", sparse({{"GNU.sparse.major", "2"}}, ""), "unknown sparse format version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with no error expected are walked normally and their rebuilt data compared.
    if (c.error.empty()) {
      const auto w = walk(c.bytes);
      ASSERT_FALSE(w.error) << w.error->text;
      ASSERT_EQ(w.entries.size(), 2u);
      EXPECT_EQ(w.entries[0].path, "GNUSparseFile.1/s");
      EXPECT_EQ(w.data[0], c.data);
      EXPECT_EQ(w.data[1], "x");
      continue;
    }
    for (bool seeking : {false, true}) {
      io::MemReader input(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
      auto reader = seeking ? std::make_unique<tar::TarReader>(input, input, c.bytes.size())
                            : std::make_unique<tar::TarReader>(input);
      auto s = reader->next();
      ASSERT_TRUE(s && *s) << seeking;
      // next() succeeds, and the damage rides on the entry. It surfaces as the error of reading
      // the data, and the reader still reaches "after" and its data.
      ASSERT_TRUE((*s)->damage) << seeking;
      EXPECT_EQ((*s)->damage->text, "damaged tar header: " + c.error);
      std::vector<std::uint8_t> data;
      auto read = io::read_to_end(reader->data(), data);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, "damaged tar header: " + c.error);
      auto after = reader->next();
      ASSERT_TRUE(after && *after) << seeking;
      EXPECT_EQ((*after)->path, "after");
      data.clear();
      ASSERT_TRUE(io::read_to_end(reader->data(), data));
      EXPECT_EQ(std::string(data.begin(), data.end()), "x");
      // An empty optional marks the archive's end after the damaged member.
      auto end = reader->next();
      ASSERT_TRUE(end);
      EXPECT_FALSE(*end);
    }
  }
}

}  // namespace
}  // namespace pz
