// ZIP archives whose structure lies: an end record that counts fewer entries
// than the central directory holds, declared sizes the data does not have,
// and entries whose local headers or data overlap each other or the central
// directory (the overlapping-entries bomb).
#include <gtest/gtest.h>

#include <algorithm>

#include "read.hpp"
#include "test_support.hpp"
#include "pz/tools.hpp"
#include "zip/locate.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Python with its zipfile module builds the archives, then patches them. The
// helpers below are available to every script.
const char* const kPrelude = R"(
import struct, sys, zipfile, zlib

def sections(b):
    eocd = b.rfind(b'PK\x05\x06')
    count, size, offset = struct.unpack('<HII', b[eocd + 10:eocd + 20])
    return eocd, offset, size, count

def centrals(b):
    eocd, offset, size, count = sections(b)
    out, pos = [], offset
    while pos < offset + size:
        n, x, c = struct.unpack('<HHH', b[pos + 28:pos + 34])
        out.append(pos)
        pos += 46 + n + x + c
    return out

def set_end(b, count, cd_size):
    eocd = b.rfind(b'PK\x05\x06')
    b[eocd + 8:eocd + 16] = struct.pack('<HHI', count, count, cd_size)
)";

fs::path make(const TempDir& dir, const std::string& name, const std::string& body) {
  test::write_file(dir / (name + ".py"), std::string(kPrelude) + body);
  EXPECT_EQ(test::run("/usr/bin/python3 " + test::sh_quote(name + ".py") + " " + test::sh_quote(name), dir.path()), 0);
  return dir / name;
}

std::vector<std::string> paths_of(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.path);
  return out;
}

std::vector<Failure> extract_keep_going(const fs::path& archive, const fs::path& dest) {
  ExtractOptions o;
  o.keep_going = true;
  auto r = read::extract(archive, dest, o, Job::create());
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : std::vector<Failure>{};
}

std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

TEST(ZipStructure, EndRecordCountingTooFewEntriesIsDamageAndEveryEntryIsRead) {
  TempDir dir;
  const fs::path zip = make(dir, "fewer.zip", R"(
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'alpha'); z.writestr('b.txt', 'bravo'); z.writestr('c.txt', 'charlie')
b = bytearray(open(sys.argv[1], 'rb').read())
eocd, offset, size, count = sections(b)
set_end(b, 2, size)
open(sys.argv[1], 'wb').write(b)
)");
  const std::string damage =
      "The archive is damaged: The central directory holds 3 entries but the end record counts 2";

  auto listed = read::list(zip, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  auto tested = read::test(zip, std::nullopt, Job::create());
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->ok, 3u);
  EXPECT_EQ(tested->bad, (std::vector<std::pair<std::string, std::string>>{{"(archive index)", damage}}));

  // Like the peers: every entry is written, and the damage is still told.
  auto failed = read::extract(zip, dir / "plain", {}, Job::create());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), damage);
  EXPECT_EQ(test::files_in(dir / "plain"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  const auto failures = extract_keep_going(zip, dir / "kept");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "(archive index)");
  EXPECT_EQ(failures[0].message, damage);
  EXPECT_EQ(test::read_file(dir / "kept" / "c.txt"), "charlie");
}

TEST(ZipStructure, CountRule) {
  zip::EndRecord end;
  struct Case {
    std::uint64_t recorded, found;
    bool zip64, misstated;
  } cases[] = {
      {3, 3, false, false},
      {2, 3, false, true},
      {2, 3, true, true},
      {70000 & 0xFFFF, 70000, false, false},  // a writer that let the count wrap
      {0xFFFF, 70000, false, false},          // or saturate
      {70000 & 0xFFFF, 70000, true, true},    // ZIP64 records have room for it
      {4, 65536 + 5, false, true},
  };
  for (const auto& c : cases) {
    end.entry_count = c.recorded;
    end.zip64 = c.zip64;
    EXPECT_EQ(zip::count_misstated(end, c.found), c.misstated) << c.recorded << " " << c.found << " " << c.zip64;
  }
}

// The bytes of an end record, a ZIP64 end record or a ZIP64 locator inside a
// name or the archive comment are not the archive's records: the archive
// reads as 7-Zip reads it.
TEST(ZipStructure, RecordSignaturesInNamesAndCommentsAreNotRecords) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  // `tail` ends the second entry's name, which then lies right before the
  // end record; `comment` is the archive comment.
  const char* const records = R"(
locator = b'PK\x06\x07' + struct.pack('<IQI', 0, 0, 1)
zip64_end = b'PK\x06\x06' + struct.pack('<QHHIIQQQQ', 44, 45, 45, 0, 0, 0, 0, 0, 0)
end = b'PK\x05\x06' + bytes(18)
)";
  const char* const builder = R"(
placeholder = b'Q' * len(tail)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'alpha')
    z.writestr('b' + placeholder.decode(), 'bravo')
    z.comment = comment
b = open(sys.argv[1], 'rb').read()
open(sys.argv[1], 'wb').write(b.replace(placeholder, tail) if tail else b)
)";
  struct Case {
    const char* name;
    const char* setting;  // Python: tail and comment
  } cases[] = {
      {"locator-in-name.zip", "tail = locator; comment = b''"},
      {"zip64-end-and-locator-in-name.zip", "tail = zip64_end + locator; comment = b''"},
      {"zip64-end-in-name.zip", "tail = zip64_end; comment = b''"},
      {"end-in-name.zip", "tail = end; comment = b''"},
      {"end-inside-comment.zip", "tail = b''; comment = b'see ' + end + b' here'"},
      {"end-ending-comment.zip", "tail = b''; comment = b'a comment that ends like an end record: ' + end"},
      {"locator-in-name-and-comment.zip", "tail = locator; comment = b'and ' + zip64_end + locator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = make(dir, c.name, std::string(records) + c.setting + builder);
    const std::string q = test::sh_quote(zip.string());
    const std::string peer_paths = test::run_output("7zz l -ba -slt " + q + " | grep -c '^Path = '");
    ASSERT_EQ(peer_paths, "2\n") << "7-Zip reads both entries";

    auto listed = read::list(zip, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->entries.size(), 2u);
    EXPECT_EQ(listed->entries[0].path, "a.txt");
    auto tested = read::test(zip, std::nullopt, Job::create());
    ASSERT_TRUE(tested) << tested.error().display();
    EXPECT_EQ(tested->ok, 2u);
    EXPECT_TRUE(tested->bad.empty()) << tested->bad[0].second;
    const fs::path out = dir / (std::string(c.name) + ".out");
    auto extracted = read::extract(zip, out, ExtractOptions{{}, std::vector<std::string>{"a.txt"}}, Job::create());
    ASSERT_TRUE(extracted) << extracted.error().display();
    EXPECT_EQ(test::read_file(out / "a.txt"), test::run_output("7zz e -so " + q + " a.txt"));
  }
}

TEST(ZipStructure, DeclaredSizesThatTheDataDoesNotHaveAreDamage) {
  TempDir dir;
  // Each entry holds "hello" but declares another size, in the central
  // directory and in its local header alike.
  const fs::path zip = make(dir, "lying.zip", R"(
entries = [('stored-4g.txt', zipfile.ZIP_STORED, 0xFFFFFFFE),
           ('deflated-4g.txt', zipfile.ZIP_DEFLATED, 0xFFFFFFFE),
           ('deflated-1000.txt', zipfile.ZIP_DEFLATED, 1000),
           ('honest.txt', zipfile.ZIP_DEFLATED, 5)]
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, method, _ in entries:
        z.writestr(zipfile.ZipInfo(name), 'hello', compress_type=method)
b = bytearray(open(sys.argv[1], 'rb').read())
for pos, (_, _, size) in zip(centrals(b), entries):
    b[pos + 24:pos + 28] = struct.pack('<I', size)
    local = struct.unpack('<I', b[pos + 42:pos + 46])[0]
    b[local + 22:local + 26] = struct.pack('<I', size)
open(sys.argv[1], 'wb').write(b)
)");
  const std::string smaller = "File is smaller than its declared uncompressed size";

  auto listed = read::list(zip, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries[0].size, 0xFFFFFFFEu);

  auto tested = read::test(zip, std::nullopt, Job::create());
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->ok, 1u);
  EXPECT_EQ(tested->bad, (std::vector<std::pair<std::string, std::string>>{
                             {"stored-4g.txt", smaller}, {"deflated-4g.txt", smaller}, {"deflated-1000.txt", smaller}}));

  auto failed = read::extract(zip, dir / "plain", {}, Job::create());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), smaller + ": stored-4g.txt");
  EXPECT_EQ(test::files_in(dir / "plain"), std::vector<std::string>{});

  const auto failures = extract_keep_going(zip, dir / "kept");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[2].name, "deflated-1000.txt");
  EXPECT_EQ(failures[2].message, smaller);
  EXPECT_EQ(test::files_in(dir / "kept"), std::vector<std::string>{"honest.txt"});
}

// The same lie told in ZIP64 records: 4 GiB declared for "hello", stored and
// deflated.
TEST(ZipStructure, Zip64DeclaredSizeOfFourGiBIsDamage) {
  TempDir dir;
  const fs::path zip = make(dir, "lying64.zip", R"(
FOUR_GIB = 1 << 32
locals, centrals_, offset = b'', b'', 0
for name, method in ((b'stored.txt', 0), (b'deflated.txt', 8)):
    if method == 0:
        data = b'hello'
    else:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        data = c.compress(b'hello') + c.flush()
    crc = zlib.crc32(b'hello')
    extra = struct.pack('<HHQQ', 1, 16, FOUR_GIB, len(data))
    locals += struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, method, 0, 0x21, crc,
                          0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra)) + name + extra + data
    centrals_ += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45 | (3 << 8), 45, 0, method, 0, 0x21, crc,
                             0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0o100644 << 16,
                             offset) + name + extra
    offset = len(locals)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, len(centrals_), len(locals), 0)
open(sys.argv[1], 'wb').write(locals + centrals_ + end)
)");
  const std::string smaller = "File is smaller than its declared uncompressed size";

  auto listed = read::list(zip, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->entries.size(), 2u);
  EXPECT_EQ(listed->entries[0].size, std::uint64_t{1} << 32);
  EXPECT_EQ(listed->entries[1].size, std::uint64_t{1} << 32);

  auto tested = read::test(zip, std::nullopt, Job::create());
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->ok, 0u);
  EXPECT_EQ(tested->bad, (std::vector<std::pair<std::string, std::string>>{{"stored.txt", smaller},
                                                                            {"deflated.txt", smaller}}));

  const auto failures = extract_keep_going(zip, dir / "kept");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].message, smaller);
  EXPECT_EQ(test::files_in(dir / "kept"), std::vector<std::string>{});
}

// The overlapping-entries bomb: many central records point at the local
// record of one highly compressed entry.
TEST(ZipStructure, ManyRecordsOfOneLocalEntryAreReadOnce) {
  TempDir dir;
  constexpr int kRecords = 200;
  const fs::path zip = make(dir, "bomb.zip", R"(
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('bomb0000.bin', bytes(1 << 20))
b = bytearray(open(sys.argv[1], 'rb').read())
eocd, offset, size, count = sections(b)
record = b[offset:offset + size]
cd = bytearray()
for i in range(200):
    r = bytearray(record)
    r[46:58] = b'bomb%04d.bin' % i
    cd += r
out = b[:offset] + cd + b[eocd:]
set_end(out, 200, len(cd))
open(sys.argv[1], 'wb').write(out)
)");
  ASSERT_LT(fs::file_size(zip), 64u * 1024);
  const std::string overlap = "The archive is damaged: Entry overlaps another entry";

  auto listed = read::list(zip, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries.size(), std::size_t{kRecords});

  auto tested = read::test(zip, std::nullopt, Job::create());
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->ok, 1u);
  ASSERT_EQ(tested->bad.size(), std::size_t{kRecords - 1});
  EXPECT_EQ(tested->bad[0], std::make_pair(std::string("bomb0001.bin"), overlap));

  // Extraction stops at the first record that overlaps, or records each one:
  // either way one copy of the data at most.
  auto stopped = read::extract(zip, dir / "plain", {}, Job::create());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), overlap + ": bomb0001.bin");
  EXPECT_LE(bytes_under(dir / "plain"), 1u << 20);

  const auto failures = extract_keep_going(zip, dir / "kept");
  EXPECT_EQ(failures.size(), std::size_t{kRecords - 1});
  EXPECT_EQ(test::files_in(dir / "kept"), std::vector<std::string>{"bomb0000.bin"});
  EXPECT_EQ(bytes_under(dir / "kept"), 1u << 20);
}

TEST(ZipStructure, DataRunningIntoTheNextEntryOrTheDirectoryIsDamage) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* patch;  // Python run with b (the archive), cds (its central records)
    std::vector<std::pair<std::string, std::string>> bad;
  } cases[] = {
      // a.txt's data reaches over b.txt's local header (a quine-style bomb).
      {"into-next.zip",
       "b[cds[0] + 20:cds[0] + 28] = struct.pack('<II', 60, 60)",
       {{"a.txt", "The archive is damaged: Entry overlaps another entry"}}},
      // c.txt's data reaches into the central directory.
      {"into-directory.zip",
       "b[cds[2] + 20:cds[2] + 28] = struct.pack('<II', 12, 12)",
       {{"c.txt", "The archive is damaged: Entry overlaps the central directory"}}},
      // b.txt's record points at a.txt's local header.
      {"shared-header.zip",
       "b[cds[1] + 42:cds[1] + 46] = b[cds[0] + 42:cds[0] + 46]",
       {{"b.txt", "The archive is damaged: Entry overlaps another entry"}}},
  };
  for (const auto& c : cases) {
    const fs::path zip = make(dir, c.name,
                              std::string(R"(
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'alpha'); z.writestr('b.txt', 'bravo'); z.writestr('c.txt', 'charlie')
b = bytearray(open(sys.argv[1], 'rb').read())
cds = centrals(b)
)") + c.patch + "\nopen(sys.argv[1], 'wb').write(b)\n");
    auto tested = read::test(zip, std::nullopt, Job::create());
    ASSERT_TRUE(tested) << c.name;
    EXPECT_EQ(tested->bad, c.bad) << c.name;
    EXPECT_EQ(tested->ok, 2u) << c.name;
  }
}

// A record whose offset lies blames only itself: the entry it points into,
// and every other entry whose header and data are sound, reads in every
// path (listing, test, extraction, the preview read and the repair).
TEST(ZipStructure, ALyingOffsetBlamesOnlyItsOwnEntry) {
  TempDir dir;
  const std::string overlap = "The archive is damaged: Entry overlaps another entry";
  const std::string no_header = "The archive is damaged: Invalid local file header";
  struct Case {
    const char* name;
    const char* patch;  // Python run with b (the archive), cds (its central records), lh(i) (local header i)
    std::vector<std::pair<std::string, std::string>> bad;  // the test's failures
    std::vector<std::string> extracted;                    // with keep_going
    std::string preview_b;                                 // b.txt's content, or the error
  } cases[] = {
      // b.txt's record points into the middle of a.txt's data, where no
      // header is.
      {"into-data.zip", "set_offset(1, lh(0) + 30 + 5 + len(inner) + 100)", {{"b.txt", no_header}}, {"a.txt", "c.txt"},
       no_header + ": b.txt"},
      // a.txt is a stored ZIP: b.txt's record points at the local header
      // inside it, which parses.
      {"into-inner-zip.zip", "set_offset(1, lh(0) + 30 + 5 + inner_at)", {{"b.txt", overlap}}, {"a.txt", "c.txt"},
       overlap + ": b.txt"},
      // b.txt's record points at c.txt's header: of the two records that
      // share it, the one whose CRC-32 the header does not tell lies, though
      // it comes first in the directory.
      {"onto-next-header.zip", "set_offset(1, lh(2))", {{"b.txt", overlap}}, {"a.txt", "c.txt"},
       overlap + ": b.txt"},
  };
  for (const auto& c : cases) {
    const fs::path zip = make(dir, c.name, std::string(R"(
import io
inner = io.BytesIO()
with zipfile.ZipFile(inner, 'w') as z:
    z.writestr('inner.txt', 'inner text')
inner = inner.getvalue()
inner_at = 0  # the inner archive's local header opens a.txt's data
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', inner + b'x' * 200)
    z.writestr('b.txt', 'bravo')
    z.writestr('c.txt', 'charlie')
b = bytearray(open(sys.argv[1], 'rb').read())
cds = centrals(b)
def lh(i):
    return struct.unpack('<I', b[cds[i] + 42:cds[i] + 46])[0]
def set_offset(i, at):
    b[cds[i] + 42:cds[i] + 46] = struct.pack('<I', at)
)") + c.patch + "\nopen(sys.argv[1], 'wb').write(b)\n");

    // Listed whole, each record once.
    auto listed = read::list(zip, std::nullopt);
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().display();
    auto names = paths_of(*listed);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"})) << c.name;

    auto tested = read::test(zip, std::nullopt, Job::create());
    ASSERT_TRUE(tested) << c.name;
    EXPECT_EQ(tested->bad, c.bad) << c.name;
    EXPECT_EQ(tested->ok, 2u) << c.name;

    const fs::path out = dir / (std::string(c.name) + ".out");
    const auto failures = extract_keep_going(zip, out);
    EXPECT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(test::files_in(out), c.extracted) << c.name;
    if (fs::exists(out / "b.txt")) {
      EXPECT_EQ(test::read_file(out / "b.txt"), "bravo") << c.name;
    }
    if (fs::exists(out / "c.txt")) {
      EXPECT_EQ(test::read_file(out / "c.txt"), "charlie") << c.name;
    }

    auto preview = read::read_entry(zip, "b.txt", std::nullopt, 1 << 20);
    EXPECT_EQ(preview ? std::string(preview->begin(), preview->end()) : preview.error().display(), c.preview_b)
        << c.name;
    auto c_text = read::read_entry(zip, "c.txt", std::nullopt, 1 << 20);
    ASSERT_TRUE(c_text) << c.name;
    EXPECT_EQ(std::string(c_text->begin(), c_text->end()), "charlie") << c.name;

    // The repair trusts no record: every entry comes back.
    auto repaired = tools::repair_zip(zip, std::nullopt, Job::create());
    ASSERT_TRUE(repaired) << c.name;
    EXPECT_EQ(repaired->recovered, 3u) << c.name;
    EXPECT_EQ(repaired->lost, std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace pz
