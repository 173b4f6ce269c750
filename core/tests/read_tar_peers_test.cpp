// Tar archives as other tools write them (GNU tar, bsdtar, Python's tarfile
// and hand-made headers), read beside GNU tar and bsdtar: what the peers
// extract is what this program must list, test and extract.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "format.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::sh_quote;
using test::TempDir;

constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

std::uint64_t allocated(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The last `n` bytes of a file.
std::string tail_of(const fs::path& p, std::size_t n) {
  auto f = io::File::open_read(p);
  if (!f) return "unreadable";
  const std::uint64_t size = fs::file_size(p);
  const std::uint64_t from = size > n ? size - n : 0;
  std::string out(static_cast<std::size_t>(size - from), '\0');
  if (!f->seek(io::SeekFrom::start(from)) ||
      !io::read_exact(*f, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())))
    return "unreadable";
  return out;
}

// What a folder holds, by path: folders, regular files (size and content:
// the bytes of a small file, a hash of a larger one, the last bytes of one
// over 64 MiB) and symbolic links (target). Devices and FIFOs are left out:
// this program does not make them.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      out[name] = "link -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "folder";
    } else if (e.is_regular_file()) {
      const std::uint64_t size = e.file_size();
      std::string content;
      if (size > (64u << 20))
        content = "ends with hash " + std::to_string(std::hash<std::string>{}(tail_of(e.path(), 4096)));
      else if (size > 100)
        content = "hash " + std::to_string(std::hash<std::string>{}(test::read_file(e.path())));
      else
        content = test::read_file(e.path());
      out[name] = "file " + std::to_string(size) + ": " + content;
    }
  }
  return out;
}

// A peer's extraction of `archive` into a new folder `into`; the peer's exit
// status is checked unless `peer_may_fail` (a peer run without the rights
// to make devices fails for them, after the rest).
fs::path peer_extract(const std::string& peer, const fs::path& archive, const fs::path& into,
                      bool peer_may_fail = false) {
  fs::create_directories(into);
  const int status = run(peer + " -xf " + sh_quote(archive.string()) + " -C " + sh_quote(into.string()) + " 2>/dev/null");
  if (!peer_may_fail) EXPECT_EQ(status, 0) << peer << " " << archive;
  return into;
}

std::vector<std::string> listed_names(const fs::path& archive) {
  auto listing = read::list(archive, std::nullopt);
  EXPECT_TRUE(listing) << archive << ": " << listing.error().display();
  std::vector<std::string> names;
  if (listing)
    for (const auto& e : listing->entries) names.push_back(e.path);
  return names;
}

// Our extraction of `archive` matches GNU tar's and bsdtar's, and the test
// passes it whole.
void expect_read_as_the_peers_do(const fs::path& archive, const fs::path& work, bool peer_may_fail = false) {
  SCOPED_TRACE(archive.filename().string());
  const fs::path ours = work / "ours";
  auto failed = read::extract(archive, ours, {}, Job::create());
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_TRUE(failed->empty());
  const auto got = tree_of(ours);
  EXPECT_EQ(got, tree_of(peer_extract("tar", archive, work / "gnu", peer_may_fail))) << "GNU tar";
  EXPECT_EQ(got, tree_of(peer_extract("bsdtar", archive, work / "bsd", peer_may_fail))) << "bsdtar";
  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->bad.empty()) << report->bad[0].first << ": " << report->bad[0].second;
}

// ---- sparse members ----------------------------------------------------------

// Sparse files: a few pieces in a long hole; more pieces than one header
// holds (GNU extension blocks); no data at all; and a plain file beside them.
void make_sparse_tree(const fs::path& src) {
  fs::create_directories(src);
  ASSERT_EQ(run("truncate -s 3M holes && printf start | dd of=holes conv=notrunc status=none"
                " && printf middle | dd of=holes bs=1 seek=2097152 conv=notrunc status=none"
                " && truncate -s 4M many && for i in $(seq 0 29); do"
                "   printf 'piece %02d' $i | dd of=many bs=65536 seek=$i conv=notrunc status=none; done"
                " && truncate -s 1M nothing && printf 'plain file' > plain",
                src),
            0);
}

TEST(TarPeersTest, SparseMembersAreExtractedWithTheirHoles) {
  PZ_REQUIRE_TOOL("tar");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  make_sparse_tree(dir / "src");
  const std::string members = " holes many nothing plain";
  const std::pair<const char*, const char*> cases[] = {
      {"gnu.tar", "tar --sparse --format=gnu -cf"},
      {"pax00.tar", "tar --sparse --format=posix --sparse-version=0.0 -cf"},
      {"pax01.tar", "tar --sparse --format=posix --sparse-version=0.1 -cf"},
      {"pax10.tar", "tar --sparse --format=posix --sparse-version=1.0 -cf"},
      {"gnu.tar.gz", "tar --sparse --format=gnu -czf"},
      {"pax10.tar.xz", "tar --sparse --format=posix --sparse-version=1.0 -cJf"},
  };
  for (const auto& [name, command] : cases) [&] {
    SCOPED_TRACE(name);
    const fs::path archive = dir / name;
    ASSERT_EQ(run(std::string(command) + " " + sh_quote(archive.string()) + members, dir / "src"), 0);

    // Real names and sizes.
    auto listing = read::list(archive, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& e : listing->entries) sizes[e.path] = e.size;
    const std::map<std::string, std::uint64_t> want_sizes = {
        {"holes", 3u << 20}, {"many", 4u << 20}, {"nothing", 1u << 20}, {"plain", 10}};
    EXPECT_EQ(sizes, want_sizes);

    const fs::path work = dir / (std::string("x-") + name);
    expect_read_as_the_peers_do(archive, work);
    EXPECT_TRUE(test::read_file(work / "ours/many") == test::read_file(dir / "src/many"));
    for (const char* file : {"holes", "many", "nothing"})
      EXPECT_LE(allocated(work / "ours" / file), allocated(work / "gnu" / file) + 4096) << file;

    // The preview gives the zeros of the holes, within its limit.
    auto bytes = read::read_entry(archive, "holes", std::nullopt, 3u << 20);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == test::read_file(dir / "src/holes"));
    EXPECT_EQ(read::read_entry(archive, "holes", std::nullopt, (3u << 20) - 1).error(), read::too_large_error());
  }();
}

// A tebibyte of hole with 512 bytes at its end: extracted as a hole, tested
// by reading what is stored.
TEST(TarPeersTest, TebibyteSparseMemberTakesNoRoom) {
  PZ_REQUIRE_TOOL("tar");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  fs::create_directories(dir / "src");
  ASSERT_EQ(run("truncate -s 1T huge && head -c 512 /dev/urandom | dd of=huge bs=512 seek=$((2147483648 - 1))"
                " conv=notrunc status=none",
                dir / "src"),
            0);
  ASSERT_EQ(fs::file_size(dir / "src/huge"), kTiB);
  const std::string end = tail_of(dir / "src/huge", 4096);
  const std::pair<const char*, const char*> cases[] = {
      {"huge.tar.gz", "tar --sparse --format=gnu -czf"},
      {"huge-pax.tar", "tar --sparse --format=posix -cf"},
  };
  for (const auto& [name, command] : cases) [&] {
    SCOPED_TRACE(name);
    const fs::path archive = dir / name;
    ASSERT_EQ(run(std::string(command) + " " + sh_quote(archive.string()) + " huge", dir / "src"), 0);
    EXPECT_LT(fs::file_size(archive), 16u << 10);

    auto listing = read::list(archive, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].size, kTiB);

    auto report = read::test(archive, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 1u);
    EXPECT_TRUE(report->bad.empty());

    const fs::path out = dir / (std::string("out-") + name);
    auto failed = read::extract(archive, out, {}, Job::create());
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_TRUE(failed->empty());
    EXPECT_EQ(fs::file_size(out / "huge"), kTiB);
    EXPECT_LT(allocated(out / "huge"), 1u << 20);
    EXPECT_TRUE(tail_of(out / "huge", 4096) == end);
    for (const char* peer : {"tar", "bsdtar"}) {
      const fs::path theirs = peer_extract(peer, archive, dir / (std::string(peer) + "-" + name));
      EXPECT_EQ(fs::file_size(theirs / "huge"), kTiB) << peer;
      EXPECT_TRUE(tail_of(theirs / "huge", 4096) == end) << peer;
    }
  }();
}

// ---- types that carry no data ----------------------------------------------

TEST(TarPeersTest, TypesWithoutDataSkipNoData) {
  PZ_REQUIRE_TOOL("tar");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  // Headers whose size fields say 512 to 2048 bytes, with no data after them.
  const std::string script =
      "import io, sys, tarfile\n"
      "fmt = {'ustar': tarfile.USTAR_FORMAT, 'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[2]]\n"
      "t = tarfile.open(sys.argv[1], 'w', format=fmt)\n"
      "def add(name, kind, size, **fields):\n"
      "    i = tarfile.TarInfo(name); i.type = kind; i.size = size; i.mtime = 1600000000\n"
      "    for k, v in fields.items(): setattr(i, k, v)\n"
      "    t.addfile(i)\n"
      "def add_file(name, data):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data); i.mtime = 1600000000\n"
      "    t.addfile(i, io.BytesIO(data))\n"
      "add_file('first.txt', b'abc')\n"
      "add('folder', tarfile.DIRTYPE, 1536)\n"
      "add_file('folder/inside.txt', b'inside')\n"
      "add('hard', tarfile.LNKTYPE, 1024, linkname='first.txt')\n"
      "add('sym', tarfile.SYMTYPE, 2048, linkname='first.txt')\n"
      "add('chr', tarfile.CHRTYPE, 512, devmajor=1, devminor=3)\n"
      "add('blk', tarfile.BLKTYPE, 512, devmajor=7, devminor=0)\n"
      "add('fifo', tarfile.FIFOTYPE, 700)\n"
      "add_file('last.txt', b'last')\n"
      "t.close()\n";
  test::write_file(dir / "make.py", script);
  for (const char* format : {"ustar", "gnu", "pax"}) [&] {
    SCOPED_TRACE(format);
    const fs::path archive = dir / (std::string(format) + ".tar");
    ASSERT_EQ(run("/usr/bin/python3 make.py " + sh_quote(archive.string()) + " " + format, dir.path()), 0);
    const std::vector<std::string> want = {"first.txt", "folder", "folder/inside.txt", "hard", "sym",
                                           "chr",       "blk",    "fifo",              "last.txt"};
    EXPECT_EQ(listed_names(archive), want);
    expect_read_as_the_peers_do(archive, dir / (std::string("x-") + format), true);
    EXPECT_TRUE(fs::equivalent(dir / ("x-" + std::string(format)) / "ours/hard",
                               dir / ("x-" + std::string(format)) / "ours/first.txt"));
  }();
}

// ---- old tars and empty tars ------------------------------------------------

TEST(TarPeersTest, OldAndEmptyTarsAreTars) {
  PZ_REQUIRE_TOOL("tar");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  test::write_file(dir / "src/a.txt", "old format");
  test::write_file(dir / "src/docs/b.txt", "bee");
  const std::string empty_by_python =
      "/usr/bin/python3 -c \"import tarfile; tarfile.open('python-empty.tar', 'w').close()\"";
  struct Case {
    const char* file;
    std::string command;
    ArchiveFormat format;
    std::vector<std::string> names;
  };
  const std::vector<std::string> both = {"a.txt", "docs", "docs/b.txt"};
  const Case cases[] = {
      {"v7.tar", "tar --format=v7 -cf v7.tar -C src a.txt docs", ArchiveFormat::Tar, both},
      {"bsd-v7.tar", "bsdtar --format v7 -cf bsd-v7.tar -C src a.txt docs", ArchiveFormat::Tar, both},
      // Named as a plain stream: the decompressed head decides.
      {"v7.gz", "tar --format=v7 -czf v7.gz -C src a.txt docs", ArchiveFormat::TarGz, both},
      {"empty.tar", "tar -cf empty.tar -T /dev/null", ArchiveFormat::Tar, {}},
      {"python-empty.tar", empty_by_python, ArchiveFormat::Tar, {}},
      {"one-block.tar", "head -c 512 /dev/zero > one-block.tar", ArchiveFormat::Tar, {}},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(run(c.command, dir.path()), 0);
    const fs::path archive = dir / c.file;
    auto format = format::detect(archive);
    ASSERT_TRUE(format && *format);
    EXPECT_EQ(**format, c.format);
    auto names = listed_names(archive);
    EXPECT_EQ(names, c.names);
    expect_read_as_the_peers_do(archive, dir / (std::string("x-") + c.file));
  }();
}

// Runs a Python script that makes archives with tar_craft in `dir`.
void craft(const fs::path& dir, const std::string& script) {
  test::write_file(dir / "make.py", script);
  // No byte code is left beside the module in the source tree.
  ASSERT_EQ(run("PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=" + sh_quote(PZ_CORE_TESTS_DIR) + " /usr/bin/python3 make.py",
                dir),
            0);
}

// ---- header fields as other writers fill them -------------------------------

// Hand-made headers: the members that GNU tar (and bsdtar, where it reads
// the same) extracts.
TEST(TarPeersTest, HeaderFieldsAsOtherWritersFillThem) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  const std::string script = R"PY(
from tar_craft import *
cases = {
    'pax-size-zeros': pax([record(b'size', b'0000000000000000005')]) + header(b'z.txt', size=999) + pad(b'hello')
        + member(b'after', b'x'),
    'two-pax-headers': pax([record(b'path', b'first-name')]) + pax([record(b'path', b'second-name')])
        + member(b'header-name', b'data'),
    'pax-then-pax-time': pax([record(b'path', b'dropped-name')]) + pax([record(b'mtime', b'1234567890')])
        + member(b'header-name', b'data'),
    'size-after-nuls': header(b'n.txt', size_field=b'\0' * 9 + b'16\0') + member(b'after', b'x'),
    'size-after-spaces': header(b's.txt', size_field=b'         16\0') + pad(b'0123456789abcd') + member(b'after', b'x'),
    'global-time': pax([record(b'mtime', b'1234567890')], b'g') + member(b'a.txt', b'a') + member(b'b.txt', b'b'),
    'global-name': pax([record(b'path', b'g-path')], b'g') + member(b'a.txt', b'a')
        + pax([record(b'path', b'own-path')]) + member(b'b.txt', b'b') + member(b'c.txt', b'c'),
    'global-link': pax([record(b'linkpath', b'target')], b'g') + header(b'sym', b'2', link=b'own')
        + pax([record(b'linkpath', b'own-target')]) + header(b'sym2', b'2', link=b'own'),
}
for name, data in cases.items(): open(name + '.tar', 'wb').write(data + END)
)PY";
  craft(dir.path(), script);
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // as tree_of gives them
    bool bsdtar_agrees = true;  // bsdtar does not apply global headers
  };
  const Case cases[] = {
      {"pax-size-zeros", {{"z.txt", "file 5: hello"}, {"after", "file 1: x"}}},
      {"two-pax-headers", {{"second-name", "file 4: data"}}},
      {"pax-then-pax-time", {{"header-name", "file 4: data"}}},
      {"size-after-nuls", {{"n.txt", "file 0: "}, {"after", "file 1: x"}}},
      {"size-after-spaces", {{"s.txt", "file 14: 0123456789abcd"}, {"after", "file 1: x"}}},
      {"global-time", {{"a.txt", "file 1: a"}, {"b.txt", "file 1: b"}}},
      {"global-name", {{"g-path", "file 1: c"}, {"own-path", "file 1: b"}}, false},
      {"global-link", {{"sym", "link -> target"}, {"sym2", "link -> own-target"}}, false},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    if (!test::case_has_tool(c.bsdtar_agrees ? "bsdtar" : "")) return;
    const fs::path archive = dir / (std::string(c.name) + ".tar");
    const fs::path work = dir / (std::string("x-") + c.name);
    auto failed = read::extract(archive, work / "ours", {}, Job::create());
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_TRUE(failed->empty());
    const auto got = tree_of(work / "ours");
    EXPECT_EQ(got, c.files);
    EXPECT_EQ(got, tree_of(peer_extract("tar", archive, work / "gnu"))) << "GNU tar";
    if (c.bsdtar_agrees) EXPECT_EQ(got, tree_of(peer_extract("bsdtar", archive, work / "bsd", true))) << "bsdtar";
    // Times: the global header's where it gives one, as GNU tar sets them.
    for (const auto& [file, what] : c.files) {
      struct stat ours {}, gnu {};
      ASSERT_EQ(::lstat((work / "ours" / file).c_str(), &ours), 0);
      ASSERT_EQ(::lstat((work / "gnu" / file).c_str(), &gnu), 0);
      EXPECT_EQ(ours.st_mtime, gnu.st_mtime) << file;
    }
  }();
  struct stat st {};
  if (!fs::exists(dir / "x-global-time")) return;  // its case was left out
  ASSERT_EQ(::stat((dir / "x-global-time/ours/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
}

// A pax record with an empty value deletes its keyword, in an extended
// header for its member and in a global one for the members after it: the
// member falls back on its header block. bsdtar reads the extended headers
// so (it applies no global header); GNU tar takes an empty name as a name.
TEST(TarPeersTest, EmptyPaxValuesDeleteTheirKeywords) {
  PZ_REQUIRE_TOOL("tar");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  craft(dir.path(), R"PY(
from tar_craft import *
g = lambda key, value: pax([record(key, value)], b'g')
x = lambda key, value: pax([record(key, value)])
cases = {
    'global-path-deleted': g(b'path', b'') + member(b'a.txt', b'a') + member(b'b.txt', b'b'),
    'global-path-then-deleted': g(b'path', b'g-path') + member(b'a.txt', b'a') + g(b'path', b'')
        + member(b'b.txt', b'b') + member(b'c.txt', b'c'),
    'own-path-deleted': g(b'path', b'g-path') + x(b'path', b'') + member(b'a.txt', b'a') + member(b'b.txt', b'b'),
    'path-then-deleted': pax([record(b'path', b'x-path'), record(b'path', b'')]) + member(b'a.txt', b'a')
        + member(b'b.txt', b'b'),
    'deleted-then-path': pax([record(b'path', b''), record(b'path', b'x-path')]) + member(b'a.txt', b'a'),
    'link-deleted': g(b'linkpath', b'g-target') + g(b'linkpath', b'') + header(b'sym', b'2', link=b'own')
        + x(b'linkpath', b'') + header(b'sym2', b'2', link=b'own2'),
    'size-deleted': x(b'size', b'') + member(b'a.txt', b'abc') + member(b'b.txt', b'b'),
    'time-deleted': g(b'mtime', b'1234567890') + x(b'mtime', b'') + member(b'a.txt', b'a') + member(b'b.txt', b'b')
        + g(b'mtime', b'') + member(b'c.txt', b'c'),
}
for name, data in cases.items(): open(name + '.tar', 'wb').write(data + END)
)PY");
  constexpr std::int64_t kHeaderTime = 1700000000;  // tar_craft's
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // as tree_of gives them
    bool bsdtar_agrees, gnu_agrees;
    std::map<std::string, std::int64_t> times;
  };
  const Case cases[] = {
      {"global-path-deleted", {{"a.txt", "file 1: a"}, {"b.txt", "file 1: b"}}, true, false, {}},
      {"global-path-then-deleted", {{"g-path", "file 1: a"}, {"b.txt", "file 1: b"}, {"c.txt", "file 1: c"}}, false,
       false, {}},
      {"own-path-deleted", {{"a.txt", "file 1: a"}, {"g-path", "file 1: b"}}, false, false, {}},
      {"path-then-deleted", {{"a.txt", "file 1: a"}, {"b.txt", "file 1: b"}}, true, false, {}},
      {"deleted-then-path", {{"x-path", "file 1: a"}}, true, true, {}},
      {"link-deleted", {{"sym", "link -> own"}, {"sym2", "link -> own2"}}, true, false, {}},
      {"size-deleted", {{"a.txt", "file 3: abc"}, {"b.txt", "file 1: b"}}, false, true, {}},
      {"time-deleted",
       {{"a.txt", "file 1: a"}, {"b.txt", "file 1: b"}, {"c.txt", "file 1: c"}},
       true,
       true,
       {{"a.txt", kHeaderTime}, {"b.txt", 1234567890}, {"c.txt", kHeaderTime}}},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / (std::string(c.name) + ".tar");
    const fs::path work = dir / (std::string("x-") + c.name);
    std::vector<std::string> names;
    for (const auto& [name, what] : c.files) names.push_back(name);
    auto listed = listed_names(archive);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
    auto failed = read::extract(archive, work / "ours", {}, Job::create());
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_TRUE(failed->empty());
    const auto got = tree_of(work / "ours");
    EXPECT_EQ(got, c.files);
    if (c.gnu_agrees) {
      EXPECT_EQ(got, tree_of(peer_extract("tar", archive, work / "gnu", true))) << "GNU tar";
    }
    if (c.bsdtar_agrees) {
      EXPECT_EQ(got, tree_of(peer_extract("bsdtar", archive, work / "bsd", true))) << "bsdtar";
    }
    for (const auto& [file, time] : c.times) {
      struct stat st {};
      ASSERT_EQ(::lstat((work / "ours" / file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, time) << file;
    }
    auto report = read::test(archive, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->bad.empty());
  }();
}

// ---- sparse members that cannot be read --------------------------------------

// Archives of a member "before", a sparse member "s" and a member "after".
// `s_is_read`: "s" is read as bsdtar reads it and holds `s_bytes`; otherwise
// its map or size cannot be read, and it fails alone.
struct SparseCase {
  const char* name;
  bool s_is_read;
  std::string s_bytes;
  bool bsdtar_agrees = true;  // on "s" when it is read, on failing when not
};

// A case whose "s" fails: alone, in the test, the extraction with and
// without keep_going, and the preview.
void expect_only_s_fails(const fs::path& dir, const SparseCase& c) {
  SCOPED_TRACE(c.name);
  const fs::path archive = dir / (std::string(c.name) + ".tar");
  const fs::path work = dir / (std::string("x-") + c.name);
  EXPECT_EQ(listed_names(archive), (std::vector<std::string>{"before", "s", "after"}));
  const std::map<std::string, std::string> others = {{"before", "file 1: b"}, {"after", "file 1: x"}};

  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, 1u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "s");
  const std::string message = report->bad[0].second;
  EXPECT_NE(message.find("sparse"), std::string::npos) << message;

  ExtractOptions keep;
  keep.keep_going = true;
  auto kept = read::extract(archive, work / "kept", keep, Job::create());
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, (std::vector<Failure>{{"s", message}}));
  EXPECT_EQ(tree_of(work / "kept"), others);

  auto stopped = read::extract(archive, work / "stopped", {}, Job::create());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), message + ": s");  // the error that ends it names the member
  EXPECT_EQ(tree_of(work / "stopped"), (std::map<std::string, std::string>{{"before", "file 1: b"}}));

  EXPECT_FALSE(read::read_entry(archive, "s", std::nullopt, 1 << 20));
  auto after = read::read_entry(archive, "after", std::nullopt, 1 << 20);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(std::string(after->begin(), after->end()), "x");

  // GNU tar reports the member and extracts the others; bsdtar stops there.
  auto gnu = tree_of(peer_extract("tar", archive, work / "gnu", true));
  gnu.erase("s");
  EXPECT_EQ(gnu, others) << "GNU tar";
  if (c.bsdtar_agrees) {
    fs::create_directories(work / "bsd");
    EXPECT_NE(run("bsdtar -xf " + sh_quote(archive.string()) + " -C " + sh_quote((work / "bsd").string()) +
                  " 2>/dev/null"),
              0);
  }
}

// A sparse size that no file can have, or a map that cannot be read, makes
// that member fail; the members after it are found where its stored size
// says.
TEST(TarPeersTest, DamagedSparseMemberFailsAlone) {
  PZ_REQUIRE_TOOL("tar");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  craft(dir.path(), R"PY(
from tar_craft import *
top = str(2**64 - 1).encode()
o = lambda v: octal(v, 12)
cases = {
    'size-2^64-1': pax_sparse_01(b's', b'3,5', b'hello', top),
    'size-over-64-bits': pax_sparse_01(b's', b'3,5', b'hello', b'99999999999999999999999'),
    'size-2^63': pax_sparse_01(b's', b'3,5', b'hello', str(2**63).encode()),
    'map-past-size': pax_sparse_01(b's', b'3,5', b'hello', b'4'),
    'map-over-64-bits': pax_sparse_01(b's', b'3,99999999999999999999999', b'hello', b'8'),
    'realsize-2^64-1': pax_sparse_10(b's', b'1\n3\n5\n', b'hello', top),
    'realsize-over-64-bits': pax_sparse_10(b's', b'1\n3\n5\n', b'hello', b'123456789012345678901234567890'),
    'map-not-a-number': pax_sparse_10(b's', b'1\nx\n5\n', b'hello', b'8'),
    'map-past-the-data': pax_sparse_10(b's', b'1\n3\n' + b'#\n' * 300, b'', b'8'),
    'unknown-version': pax([record(b'GNU.sparse.major', b'2'), record(b'GNU.sparse.minor', b'0'),
                            record(b'GNU.sparse.name', b's')]) + member(b'GNUSparseFile.0/s', b'hello'),
    'old-gnu-size-2^63': gnu_sparse(b's', b'\x80' + (2**63).to_bytes(11, 'big'), [(o(3), o(5))], b'hello'),
    'old-gnu-map-past-size': gnu_sparse(b's', o(4), [(o(3), o(5))], b'hello'),
    'old-gnu-bad-extension': gnu_sparse(b's', o(30), [(o(0), o(1)), (o(3), o(1)), (o(6), o(1)), (o(9), o(1))],
                                        b'hellowor', extension=[(b'x' * 12, o(4))]),
}
for name, data in cases.items():
    open(name + '.tar', 'wb').write(member(b'before', b'b') + data + member(b'after', b'x') + END)
)PY");
  // bsdtar reads what it can of these, and fails later or not at all.
  const SparseCase cases[] = {
      {"size-2^64-1", false, "", false},
      {"size-over-64-bits", false, "", false},
      {"size-2^63", false, "", false},
      {"map-past-size", false, "", false},
      {"map-over-64-bits", false, "", false},
      {"realsize-2^64-1", false, "", false},
      {"realsize-over-64-bits", false, "", false},
      {"map-not-a-number", false, ""},
      {"map-past-the-data", false, "", false},
      {"unknown-version", false, ""},
      {"old-gnu-size-2^63", false, "", false},
      {"old-gnu-map-past-size", false, "", false},
      {"old-gnu-bad-extension", false, "", false},
  };
  for (const auto& c : cases) expect_only_s_fails(dir.path(), c);
}

// The map of a sparse member of pax format 1.0, at the start of its data,
// read line by line as bsdtar reads it: comment lines that begin with '#'
// anywhere in it, an empty line for 0, lines of up to 100 bytes.
TEST(TarPeersTest, SparseMapLinesAsBsdtarReadsThem) {
  PZ_REQUIRE_TOOL("tar");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  craft(dir.path(), R"PY(
from tar_craft import *
maps = {
    'comment-first': b'# a comment\n1\n3\n5\n',
    'comments-between': b'1\n# c\n3\n#\n5\n',
    'comment-after': b'1\n3\n5\n# trailing\n',
    'longest-comment': b'#' + b'x' * 98 + b'\n1\n3\n5\n',
    'longest-number': b'1\n' + b'0' * 98 + b'3\n5\n',
    'comments-over-a-block': (b'#' + b'y' * 80 + b'\n') * 7 + b'1\n3\n5\n',
    'comment-too-long': b'#' + b'x' * 99 + b'\n1\n3\n5\n',
    'number-too-long': b'1\n' + b'0' * 99 + b'3\n5\n',
    'indented-comment': b' # c\n1\n3\n5\n',
    'space-before-number': b'1\n 3\n5\n',
    'carriage-return': b'1\n3\r\n5\n',
}
for name, text in maps.items():
    open(name + '.tar', 'wb').write(member(b'before', b'b') + pax_sparse_10(b's', text, b'hello', b'8')
                                    + member(b'after', b'x') + END)
open('empty-line-is-0.tar', 'wb').write(member(b'before', b'b') + pax_sparse_10(b's', b'1\n\n5\n', b'hello', b'5')
                                        + member(b'after', b'x') + END)
)PY");
  const std::string holed = std::string(3, '\0') + "hello";
  const SparseCase cases[] = {
      {"comment-first", true, holed},
      {"comments-between", true, holed},
      {"comment-after", true, holed},
      {"longest-comment", true, holed},
      {"longest-number", true, holed},
      {"comments-over-a-block", true, holed},
      {"empty-line-is-0", true, "hello"},
      {"comment-too-long", false, ""},
      {"number-too-long", false, ""},
      {"indented-comment", false, ""},
      {"space-before-number", false, ""},
      {"carriage-return", false, ""},
  };
  for (const auto& c : cases) [&] {
    if (!c.s_is_read) return expect_only_s_fails(dir.path(), c);
    // GNU tar reads no comments: only bsdtar is asked.
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / (std::string(c.name) + ".tar");
    const fs::path work = dir / (std::string("x-") + c.name);
    EXPECT_EQ(listed_names(archive), (std::vector<std::string>{"before", "s", "after"}));
    auto failed = read::extract(archive, work / "ours", {}, Job::create());
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_TRUE(failed->empty());
    const auto got = tree_of(work / "ours");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"before", "file 1: b"},
                                                       {"s", "file " + std::to_string(c.s_bytes.size()) + ": " + c.s_bytes},
                                                       {"after", "file 1: x"}}));
    EXPECT_EQ(got, tree_of(peer_extract("bsdtar", archive, work / "bsd"))) << "bsdtar";
    auto report = read::test(archive, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 3u);
    EXPECT_TRUE(report->bad.empty());
  }();
}

// ---- streams around the tar -------------------------------------------------

TEST(TarPeersTest, StreamsAroundTheTar) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/a.txt", test::pseudo_random(70000, 4));
  test::write_file(dir / "src/b.txt", "bee");
  ASSERT_EQ(run("tar -cf t.tar -C src a.txt b.txt && gzip -c t.tar > t.gz && bzip2 -c t.tar > t.bz2", dir.path()), 0);
  if (test::have_tool("zstd")) {
    ASSERT_EQ(run("zstd -q -c t.tar > t.zst"
                  " && printf '\\120\\052\\115\\030\\004\\000\\000\\000skip' > skippable"
                  " && head -c 30000 t.tar | zstd -q -c > part1.zst && tail -c +30001 t.tar | zstd -q -c > part2.zst",
                  dir.path()),
              0);
  }
  const std::string good_message;
  struct Case {
    const char* file;
    const char* command;
    const char* tool;            // the peer decompressor
    const char* peer;            // and how it is run
    std::string trailing_error;  // the damage reported after every file, or none
  };
  const Case cases[] = {
      {"skip-first.tar.zst", "cat skippable t.zst", "zstd", "zstd -dc", ""},
      {"skip-first.zst", "cat skippable t.zst", "zstd", "zstd -dc", ""},
      {"skip-between.tar.zst", "cat part1.zst skippable part2.zst skippable", "zstd", "zstd -dc", ""},
      {"zero-padded.tar.gz", "cat t.gz; head -c 1024 /dev/zero", "gzip", "gzip -dc", ""},
      {"garbage.tar.gz", "cat t.gz; printf garbage", "gzip", "gzip -dc",
       "unexpected data after the end of the gzip stream"},
      {"zeros-then-garbage.tar.gz", "cat t.gz; head -c 100 /dev/zero; printf x", "gzip", "gzip -dc",
       "unexpected data after the end of the gzip stream"},
      {"garbage.tar.bz2", "cat t.bz2; printf garbage", "bzip2", "bzip2 -dc",
       "unexpected data after the end of the bzip2 stream"},
      {"zero-padded.tar.bz2", "cat t.bz2; head -c 1024 /dev/zero", "bzip2", "bzip2 -dc",
       "unexpected data after the end of the bzip2 stream"},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.file);
    if (!test::case_has_tool(c.tool)) return;
    const fs::path archive = dir / c.file;
    ASSERT_EQ(run(std::string("(") + c.command + ") > " + c.file, dir.path()), 0);
    const fs::path peer_out = dir / (std::string("peer-") + c.file);
    fs::create_directories(peer_out);
    ASSERT_EQ(run(std::string(c.peer) + " " + c.file + " 2>/dev/null | tar -xf - -C " + sh_quote(peer_out.string()),
                  dir.path()),
              0);
    const auto want = tree_of(peer_out);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(listed_names(archive), (std::vector<std::string>{"a.txt", "b.txt"}));

    auto report = read::test(archive, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 2u);
    const fs::path out = dir / (std::string("out-") + c.file);
    auto failed = read::extract(archive, out, {}, Job::create());
    ExtractOptions keep;
    keep.keep_going = true;
    const fs::path kept = dir / (std::string("kept-") + c.file);
    auto kept_failed = read::extract(archive, kept, keep, Job::create());
    ASSERT_TRUE(kept_failed) << kept_failed.error().display();
    if (c.trailing_error.empty()) {
      EXPECT_TRUE(report->bad.empty());
      ASSERT_TRUE(failed) << failed.error().display();
      EXPECT_TRUE(failed->empty());
      EXPECT_TRUE(kept_failed->empty());
    } else {
      // Damage after the last member: the archive's, and every file stays.
      EXPECT_EQ(report->bad, (std::vector<std::pair<std::string, std::string>>{{"(archive)", c.trailing_error}}));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().display(), c.trailing_error);
      EXPECT_EQ(*kept_failed, (std::vector<Failure>{{"(rest of archive)", c.trailing_error}}));
    }
    EXPECT_EQ(tree_of(out), want);
    EXPECT_EQ(tree_of(kept), want);
  }();
}

}  // namespace
}  // namespace pz
