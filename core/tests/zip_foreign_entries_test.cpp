// ZIP entries as other tools write them: folders marked only by their MS-DOS
// attribute, and names given in the Info-ZIP Unicode Path field (0x7075).
// The archives are crafted with Python's zipfile and compared with what 7zz
// and bsdtar extract from them.
#include <gtest/gtest.h>

#include <algorithm>

#include "read.hpp"
#include "sevenz_read_support.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::Tree;

// entry(z, name, data, system, attr, extra) adds one entry with the host
// system and external attributes given; upath(stored, name, version, crc)
// is a Unicode Path field for the stored name (its CRC-32 unless given).
const char* const kPrelude = R"(
import struct, sys, zipfile, zlib

def upath(stored, name, version=1, crc=None):
    u = name.encode('utf-8') if isinstance(name, str) else name
    c = zlib.crc32(stored.encode()) if crc is None else crc
    return struct.pack('<HHBI', 0x7075, 5 + len(u), version, c) + u

def entry(z, name, data=b'', system=3, attr=0o100644 << 16, extra=b''):
    i = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
    i.create_system = system
    i.external_attr = attr
    i.extra = extra
    z.writestr(i, data)

z = zipfile.ZipFile(sys.argv[1], 'w')
)";

fs::path make(const TempDir& dir, const std::string& name, const std::string& body) {
  test::write_file(dir / (name + ".py"), std::string(kPrelude) + body + "z.close()\n");
  EXPECT_EQ(test::run("/usr/bin/python3 " + test::sh_quote(name + ".py") + " " + test::sh_quote(name), dir.path()), 0);
  return dir / name;
}

enum Peers { None = 0, SevenZip = 1, Bsdtar = 2, Both = 3 };

// What a peer extracts from `zip` into a fresh folder (its failures aside).
Tree peer_tree(const TempDir& dir, const fs::path& zip, Peers peer) {
  const fs::path out = dir / (zip.filename().string() + (peer == SevenZip ? ".7zz" : ".bsdtar"));
  fs::create_directories(out);
  const std::string command = peer == SevenZip ? "7zz x -bd -y " + test::sh_quote(zip.string()) + " >/dev/null 2>&1"
                                               : "LC_ALL=C.UTF-8 bsdtar -xf " + test::sh_quote(zip.string()) + " 2>/dev/null";
  (void)test::run(command + "; true", out);
  return test::snapshot(out);
}

struct Case {
  const char* name;
  std::string entries;  // Python calls of entry(z, ...)
  Tree tree;            // what extraction writes
  std::vector<std::string> dirs;  // the entries the listing shows as folders
  Peers agree;          // the peers that extract the same tree
};

void check(const TempDir& dir, const Case& c) {
  const fs::path zip = make(dir, c.name, c.entries);
  auto listed = read::list(zip, std::nullopt);
  ASSERT_TRUE(listed) << c.name << ": " << listed.error().display();
  std::vector<std::string> dirs;
  std::size_t files = 0;
  for (const auto& e : listed->entries) {
    if (e.is_dir) dirs.push_back(e.path);
    else ++files;
  }
  EXPECT_EQ(dirs, c.dirs) << c.name;

  auto tested = read::test(zip, std::nullopt, Job::create());
  ASSERT_TRUE(tested) << c.name;
  EXPECT_EQ(tested->ok, files) << c.name;
  EXPECT_TRUE(tested->bad.empty()) << c.name << ": " << (tested->bad.empty() ? "" : tested->bad[0].second);

  const fs::path out = dir / (std::string(c.name) + ".out");
  auto failures = read::extract(zip, out, {}, Job::create());
  ASSERT_TRUE(failures) << c.name << ": " << failures.error().display();
  EXPECT_TRUE(failures->empty()) << c.name << ": " << (failures->empty() ? "" : failures->front().message);
  EXPECT_EQ(test::snapshot(out), c.tree) << c.name;

  if (c.agree & SevenZip) EXPECT_EQ(peer_tree(dir, zip, SevenZip), c.tree) << c.name << " (7zz)";
  if (c.agree & Bsdtar) EXPECT_EQ(peer_tree(dir, zip, Bsdtar), c.tree) << c.name << " (bsdtar)";
}

// Checks every case whose peers are at hand; one whose peer is missing is left out.
void check_each(const TempDir& dir, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.agree & SevenZip ? "7zz" : "");
    PZ_CASE_REQUIRES_TOOL(c.agree & Bsdtar ? "bsdtar" : "");
    check(dir, c);
  }
}

TEST(ZipForeignEntries, FoldersMarkedOnlyByTheirMsDosAttribute) {
  TempDir dir;
  const std::vector<Case> cases = {
      {"ms-dos.zip",
       "entry(z, 'docs', system=0, attr=0x10)\n"
       "entry(z, 'docs/a.txt', b'alpha', system=0, attr=0x20)\n",
       {{"docs", "<dir>"}, {"docs/a.txt", "alpha"}}, {"docs"}, Both},
      // Read-only and hidden besides; the folder comes after its file.
      {"ms-dos-after.zip",
       "entry(z, 'docs/a.txt', b'alpha', system=0, attr=0x20)\n"
       "entry(z, 'docs', system=0, attr=0x13)\n",
       {{"docs", "<dir>"}, {"docs/a.txt", "alpha"}}, {"docs"}, Both},
      // OS/2 HPFS and VFAT keep MS-DOS attributes too (bsdtar reads them
      // only from MS-DOS).
      {"hpfs-vfat.zip",
       "entry(z, 'h', system=6, attr=0x10)\n"
       "entry(z, 'h/x.txt', b'x', system=6, attr=0x20)\n"
       "entry(z, 'v', system=14, attr=0x10)\n"
       "entry(z, 'v/y.txt', b'y', system=14, attr=0x20)\n",
       {{"h", "<dir>"}, {"h/x.txt", "x"}, {"v", "<dir>"}, {"v/y.txt", "y"}}, {"h", "v"}, SevenZip},
      // Windows NTFS (host 10): 7-Zip reads 10 as TOPS-20 and bsdtar only
      // MS-DOS, so both write the folder as a file and lose what is in it.
      {"ntfs.zip",
       "entry(z, 'tools', system=10, attr=0x10)\n"
       "entry(z, 'tools/b.txt', b'bravo', system=10, attr=0x20)\n",
       {{"tools", "<dir>"}, {"tools/b.txt", "bravo"}}, {"tools"}, None},
      // Files: the archive bit, and a Unix mode of a regular file whose low
      // byte happens to hold 0x10.
      {"files.zip",
       "entry(z, 'empty', system=0, attr=0x20)\n"
       "entry(z, 'notes', b'', system=3, attr=(0o100644 << 16) | 0x10)\n",
       {{"empty", ""}, {"notes", ""}}, {}, Both},
      // The folder attribute on an entry with data: the data is kept as a
      // file (the peers make a folder and drop it).
      {"attribute-with-data.zip", "entry(z, 'data.bin', b'payload', system=0, attr=0x10)\n",
       {{"data.bin", "payload"}}, {}, None},
  };
  check_each(dir, cases);
}

TEST(ZipForeignEntries, UnicodePathFieldNamesTheEntryWhenWrittenForItsStoredName) {
  TempDir dir;
  const std::vector<Case> cases = {
      {"matching.zip", "entry(z, 'cafe.txt', b'1', extra=upath('cafe.txt', 'caf\\u00e9 \\u00fc.txt'))\n",
       {{"caf\xC3\xA9 \xC3\xBC.txt", "1"}}, {}, Both},
      {"in-a-folder.zip",
       "entry(z, 'dir/', system=0, attr=0x10, extra=upath('dir/', 'dossier \\u00e9/'))\n"
       "entry(z, 'dir/x.txt', b'3', extra=upath('dir/x.txt', 'dossier \\u00e9/x.txt'))\n",
       {{"dossier \xC3\xA9", "<dir>"}, {"dossier \xC3\xA9/x.txt", "3"}}, {"dossier \xC3\xA9"}, Both},
      // Written for another name: the entry was renamed by a tool that did
      // not know the field.
      {"other-crc.zip", "entry(z, 'plain.txt', b'2', extra=upath('other.txt', 'elsewhere.txt'))\n",
       {{"plain.txt", "2"}}, {}, Both},
      // Fields that are not a name: not UTF-8, holding NUL, empty, of a
      // later version. The stored name stands (7-Zip does the same).
      {"not-names.zip",
       "entry(z, 'bad.txt', b'4', extra=upath('bad.txt', b'\\xff\\xfe.txt'))\n"
       "entry(z, 'nul.txt', b'5', extra=upath('nul.txt', 'a\\x00b.txt'))\n"
       "entry(z, 'empty.txt', b'6', extra=upath('empty.txt', ''))\n"
       "entry(z, 'v2.txt', b'7', extra=upath('v2.txt', 'version2.txt', version=2))\n",
       {{"bad.txt", "4"}, {"nul.txt", "5"}, {"empty.txt", "6"}, {"v2.txt", "7"}}, {}, None},
      // A field that follows other extra fields.
      {"after-other-fields.zip",
       "entry(z, 'x.txt', b'8', extra=struct.pack('<HHI', 0xCAFE, 4, 0) + upath('x.txt', 'y\\u00ff.txt'))\n",
       {{"y\xC3\xBF.txt", "8"}}, {}, Both},
      // Several fields: the first written for the stored name and holding a
      // name counts; those before it (another name's, not a name, cut
      // short, of a later version) are passed over. 7-Zip looks at the
      // first field only, bsdtar at every version.
      {"several-fields.zip",
       "entry(z, 's.txt', b'9', extra=upath('other.txt', 'wrong.txt') + upath('s.txt', 'r\\u00e9ussi.txt'))\n"
       "entry(z, 'm.txt', b'10', extra=upath('m.txt', b'\\xff\\xfe') + upath('m.txt', 'good \\u00e9.txt'))\n"
       "entry(z, 't.txt', b'11', extra=struct.pack('<HHB', 0x7075, 1, 1) + upath('t.txt', 'short \\u00e9.txt'))\n"
       "entry(z, 'w.txt', b'12', extra=upath('w.txt', 'first \\u00e9.txt') + upath('w.txt', 'second \\u00e9.txt'))\n",
       {{"r\xC3\xA9ussi.txt", "9"}, {"good \xC3\xA9.txt", "10"}, {"short \xC3\xA9.txt", "11"}, {"first \xC3\xA9.txt", "12"}},
       {}, Bsdtar},
      {"later-version-first.zip",
       "entry(z, 'v.txt', b'13', extra=upath('v.txt', 'v2 \\u00e9.txt', version=2) + upath('v.txt', 'v1 \\u00e9.txt'))\n",
       {{"v1 \xC3\xA9.txt", "13"}}, {}, None},
  };
  check_each(dir, cases);

  // The preview finds the entry by the name the listing shows (when its case ran).
  if (!fs::exists(dir / "matching.zip")) return;
  auto preview = read::read_entry(dir / "matching.zip", "caf\xC3\xA9 \xC3\xBC.txt", std::nullopt, 100);
  ASSERT_TRUE(preview);
  EXPECT_EQ(std::string(preview->begin(), preview->end()), "1");
}

// The field's name goes through the rules every name does: a name that
// leaves the destination or holds a control character is refused and told,
// and the extraction goes on.
TEST(ZipForeignEntries, UnicodePathNamesMeetTheSameRulesAsStoredNames) {
  TempDir dir;
  const fs::path zip = make(dir, "refused.zip",
                            "entry(z, 'a.txt', b'1', extra=upath('a.txt', '../evil.txt'))\n"
                            "entry(z, 'b.txt', b'2', extra=upath('b.txt', '/tmp/evil.txt'))\n"
                            "entry(z, 'c.txt', b'3', extra=upath('c.txt', 'c\\x01.txt'))\n"
                            "entry(z, 'd.txt', b'4', extra=upath('d.txt', 'sub/../../evil.txt'))\n"
                            "entry(z, 'kept.txt', b'5')\n");
  auto listed = read::list(zip, std::nullopt);
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const auto& e : listed->entries) paths.push_back(e.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"../evil.txt", "/tmp/evil.txt", "c\x01.txt", "sub/../../evil.txt", "kept.txt"}));

  const fs::path out = dir / "box" / "out";
  auto failures = read::extract(zip, out, {}, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  std::vector<std::string> refused;
  for (const auto& f : *failures) refused.push_back(f.name);
  EXPECT_EQ(refused, (std::vector<std::string>{"../evil.txt", "/tmp/evil.txt", "c\x01.txt", "sub/../../evil.txt"}));
  EXPECT_EQ(test::snapshot(dir / "box"), (Tree{{"out", "<dir>"}, {"out/kept.txt", "5"}}));
  EXPECT_FALSE(fs::exists("/tmp/evil.txt") && test::read_file("/tmp/evil.txt") == "2");
}

}  // namespace
}  // namespace pz
