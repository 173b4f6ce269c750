/*
 * Checks tar reading from end to end: archives are built with the system tar, compressors or
 * Python, sometimes cut short or damaged, and then passed to read::list, read::test,
 * read::extract, read::read_entry or tar::extract_archive. The first test builds one source tree
 * per TempDir through make_tree and make_archive, and archives it once for each entry of
 * kFlavours, so every format is checked against the same files. The other tests build small
 * archives of their own and check progress counts, failure names such as "(archive)" and "(rest of
 * archive)", and error kinds. Tests and cases whose tool is missing are skipped by the PZ_
 * helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "read.hpp"
#include "tar/tar_paths.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The long path is 80 + 1 + 70 = 151 characters, more than the 100-byte name field of a tar
// header, so each format has to store it in its own way.
const std::string kLongDir(80, 'd');
const std::string kLongFile(70, 'f');
const std::string kLongPath = kLongDir + "/" + kLongFile;

// A source tree with a folder, a long name, a link, a hard link, an empty
// file, an executable and 200 KiB of incompressible bytes.
void make_tree(const fs::path& src) {
  // Every path written here is listed again in make_archive's tar command, so the two must change
  // together.
  test::write_file(src / "docs/readme.txt", "read me\n");
  test::write_file(src / "docs/sub/deep.txt", "deep\n");
  test::write_file(src / kLongPath, "long\n");
  test::write_file(src / "empty", "");
  test::write_file(src / "run.sh", "#!/bin/sh\n");
  // The 0755 mode is checked after extraction.
  fs::permissions(src / "run.sh", fs::perms(0755));
  // Pseudo-random bytes keep the compressed archives large, and the listing expects exactly 200 *
  // 1024 for this entry.
  test::write_file(src / "bin.dat", test::pseudo_random(200 * 1024));
  // The relative target must come back unchanged, as read_symlink checks later.
  fs::create_symlink("docs/readme.txt", src / "link");
  // bin.dat comes before hard in the tar command, so hard is the entry stored as a link, and the
  // listing expects size 0 for it.
  fs::create_hard_link(src / "bin.dat", src / "hard");
  // Without -a or -m, touch sets both atime and mtime, and both are compared with 1600000000 after
  // extraction.
  ASSERT_EQ(test::run("touch -d @1600000000 docs/readme.txt run.sh", src), 0);
}

// One archive kind: name is both the archive's file name and the trace label, tar_flags pick the
// header format and compression, and format is what the listing must report.
struct Flavour {
  const char* name;
  const char* tar_flags;
  ArchiveFormat format;
  const char* compressor;  // the peer tool that tar calls, or tar itself
};
// Three plain header formats and four compressed streams, each made from the same tree.
const Flavour kFlavours[] = {
    {"gnu.tar", "--format=gnu", ArchiveFormat::Tar, "tar"},
    {"pax.tar", "--format=pax", ArchiveFormat::Tar, "tar"},
    {"ustar.tar", "--format=ustar", ArchiveFormat::Tar, "tar"},
    {"a.tar.gz", "--format=gnu -z", ArchiveFormat::TarGz, "gzip"},
    {"a.tar.xz", "--format=pax -J", ArchiveFormat::TarXz, "xz"},
    {"a.tar.zst", "--format=gnu --zstd", ArchiveFormat::TarZst, "zstd"},
    {"a.tar.bz2", "--format=gnu -j", ArchiveFormat::TarBz2, "bzip2"},
};

// EXPECT_EQ is used rather than ASSERT_EQ because gtest's ASSERT macros can only appear in
// functions that return void.
fs::path make_archive(const TempDir& dir, const Flavour& f) {
  // The tree is made only on the first call in a TempDir, so later flavours archive the same files
  // with the same times.
  if (!fs::exists(dir / "src")) make_tree(dir / "src");
  const fs::path out = dir / f.name;
  EXPECT_EQ(test::run(std::string("tar ") + f.tar_flags + " -cf " + test::sh_quote(out.string()) +
                          " docs " + kLongDir + " empty run.sh bin.dat link hard",
                      dir / "src"),
            0);
  // tar runs inside src, so the stored names are relative, as the listing lookups expect.
  return out;
}

TEST(ReadTarTest, ListTestExtractAndPreviewEveryFlavour) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  for (const auto& f : kFlavours) {
    SCOPED_TRACE(f.name);
    PZ_CASE_REQUIRES_TOOL(f.compressor);
    const fs::path archive = make_archive(dir, f);

    auto listing = read::list(archive, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->format, f.format);
    EXPECT_EQ(listing->archive_size, fs::file_size(archive));
    EXPECT_FALSE(listing->encrypted);
    EXPECT_FALSE(listing->solid);
    std::map<std::string, Entry> by_name;
    for (const auto& e : listing->entries) by_name[e.path] = e;
    // The 11 entries are docs, docs/readme.txt, docs/sub, docs/sub/deep.txt, the long directory,
    // the long path, empty, run.sh, bin.dat, link and hard.
    EXPECT_EQ(by_name.size(), 11u);
    EXPECT_TRUE(by_name["docs"].is_dir);
    EXPECT_TRUE(by_name["docs/sub"].is_dir);
    EXPECT_TRUE(by_name[kLongDir].is_dir);
    EXPECT_EQ(by_name[kLongPath].size, 5u);
    EXPECT_EQ(by_name["bin.dat"].size, 200u * 1024);
    EXPECT_EQ(by_name["link"].size, 0u);
    EXPECT_FALSE(by_name["link"].is_dir);
    EXPECT_EQ(by_name["hard"].size, 0u);
    // Every entry reports 0 packed bytes, whatever the compression.
    for (const auto& e : listing->entries) EXPECT_EQ(e.packed, 0u);

    auto job = Job::create();
    auto report = read::test(archive, std::nullopt, job);
    ASSERT_TRUE(report) << report.error().display();
    // 8 is the six regular files plus link and hard; the three directories are not counted.
    EXPECT_EQ(report->ok, 8u);
    EXPECT_TRUE(report->bad.empty());
    // Progress for a test is measured in archive bytes, so total and done both equal the file size
    // once it finishes.
    EXPECT_EQ(job->total(), fs::file_size(archive));
    EXPECT_EQ(job->done(), fs::file_size(archive));

    const fs::path out = dir / (std::string("out-") + f.name);
    job = Job::create();
    // Default options extract every entry.
    auto failed = read::extract(archive, out, {}, job);
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_TRUE(failed->empty());
    EXPECT_EQ(job->done(), job->total());
    EXPECT_EQ(test::read_file(out / kLongPath), "long\n");
    EXPECT_EQ(test::read_file(out / "docs/sub/deep.txt"), "deep\n");
    EXPECT_EQ(test::read_file(out / "bin.dat"), test::read_file(dir / "src/bin.dat"));
    EXPECT_TRUE(fs::exists(out / "empty"));
    EXPECT_EQ(fs::read_symlink(out / "link"), "docs/readme.txt");
    // fs::equivalent passes only when hard was made as a hard link to the extracted bin.dat, not
    // as a separate copy.
    EXPECT_TRUE(fs::equivalent(out / "hard", out / "bin.dat"));
    struct stat st {};
    ASSERT_EQ(::stat((out / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_atime, 1600000000);

    // The backslash is read as a path separator and still finds docs/readme.txt; the 1000-byte
    // limit is well above the 8 bytes read.
    auto bytes = read::read_entry(archive, "docs\\readme.txt", std::nullopt, 1000);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "read me\n");
  }
}

// The archive holds twice/a.txt two times: "first" from tar -cf, then "second\n" added by tar -rf
// with -C o, so it is stored under the same name.
TEST(ReadTarTest, PreviewLimitIsInclusiveAndNamesMustMatch) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/exact.bin", std::string(1000, 'x'));
  test::write_file(dir / "src/twice/a.txt", "first");
  ASSERT_EQ(test::run("tar -cf ../p.tar exact.bin twice/a.txt && mkdir -p o/twice && echo second > o/twice/a.txt"
                      " && tar -rf ../p.tar -C o twice/a.txt",
                      dir / "src"),
            0);
  const auto archive = dir / "p.tar";
  struct Case {
    const char* entry;
    std::uint64_t max;
    std::optional<std::string> bytes;
    std::optional<CoreError> error;
  };
  // A 1000-byte entry fits a limit of 1000 but not 999, so the limit is inclusive; the trailing
  // slash on twice/a.txt is ignored, and the first of the two copies is returned.
  const Case cases[] = {
      {"exact.bin", 1000, std::string(1000, 'x'), std::nullopt},
      {"exact.bin", 999, std::nullopt, read::too_large_error()},
      {"twice/a.txt/", 100, "first", std::nullopt},
      {"missing.txt", 100, std::nullopt, CoreError::other("Entry not found")},
  };
  for (const auto& c : cases) {
    auto r = read::read_entry(archive, c.entry, std::nullopt, c.max);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.entry << ": " << r.error().display();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes);
    } else {
      ASSERT_FALSE(r) << c.entry;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(ReadTarTest, SelectionAndOverwritePolicies) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/docs/a.txt", "a");
  test::write_file(dir / "src/docs/sub/b.txt", "b");
  test::write_file(dir / "src/docsx/c.txt", "c");
  test::write_file(dir / "src/report.txt", "new");
  ASSERT_EQ(test::run("tar -cf ../s.tar docs docsx report.txt", dir / "src"), 0);
  const auto archive = dir / "s.tar";

  using V = std::vector<std::string>;
  // "docs" takes docs and everything below it but not docsx, so the match works on whole path
  // components; a trailing slash changes nothing, and an empty list extracts no files.
  const std::pair<std::optional<V>, std::vector<std::string>> selections[] = {
      {V{"docs"}, {"docs/a.txt", "docs/sub/b.txt"}},
      {V{"docs/"}, {"docs/a.txt", "docs/sub/b.txt"}},
      {V{"docs/sub", "report.txt"}, {"docs/sub/b.txt", "report.txt"}},
      {V{}, {}},
  };
  // Each selection extracts into a fresh TempDir, and only regular files are compared, sorted by
  // relative path.
  for (const auto& [only, want] : selections) {
    TempDir out;
    ExtractOptions o;
    o.only = only;
    ASSERT_TRUE(read::extract(archive, out.path(), o, Job::create()));
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out.path()))
      if (e.is_regular_file()) files.push_back(e.path().lexically_relative(out.path()).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, want);
  }

  // Replace overwrites the existing report.txt, Skip keeps "old", and Rename keeps "old" and
  // writes the archive's copy as "report (2).txt".
  const std::pair<Overwrite, std::map<std::string, std::string>> policies[] = {
      {Overwrite::Replace, {{"report.txt", "new"}}},
      {Overwrite::Skip, {{"report.txt", "old"}}},
      {Overwrite::Rename, {{"report.txt", "old"}, {"report (2).txt", "new"}}},
  };
  for (const auto& [policy, want] : policies) {
    TempDir out;
    test::write_file(out / "report.txt", "old");
    ExtractOptions o;
    o.only = V{"report.txt"};
    o.overwrite = policy;
    ASSERT_TRUE(read::extract(archive, out.path(), o, Job::create()));
    std::map<std::string, std::string> got;
    // A flat iterator is enough because only report.txt is selected.
    for (const auto& e : fs::directory_iterator(out.path())) got[e.path().filename()] = test::read_file(e.path());
    EXPECT_EQ(got, want);
  }
}

TEST(ReadTarTest, TruncatedTarGz) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/a", test::pseudo_random(100 * 1024, 1));
  test::write_file(dir / "src/b", test::pseudo_random(300 * 1024, 2));
  test::write_file(dir / "src/c", "c");
  // a is about a quarter of the tar and b most of the rest before c, so cutting the mostly
  // incompressible gzip at 6/10 leaves a whole and ends inside b.
  ASSERT_EQ(test::run("tar -czf ../full.tar.gz a b c", dir / "src"), 0);
  const std::string full = test::read_file(dir / "full.tar.gz");
  test::write_file(dir / "cut.tar.gz", full.substr(0, full.size() * 6 / 10));
  const auto archive = dir / "cut.tar.gz";

  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report);
  // Only a is read whole; b is the single bad entry, and c, which lies past the cut, is not
  // reported.
  EXPECT_EQ(report->ok, 1u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "b");

  ExtractOptions keep;
  keep.keep_going = true;
  auto failed = read::extract(archive, dir / "kept", keep, Job::create());
  ASSERT_TRUE(failed) << failed.error().display();
  // With keep_going, the cut entry is named and the failure to go on past it is reported as "(rest
  // of archive)" with a message.
  ASSERT_EQ(failed->size(), 2u);
  EXPECT_EQ((*failed)[0].name, "b");
  EXPECT_EQ((*failed)[1].name, "(rest of archive)");
  EXPECT_FALSE((*failed)[1].message.empty());
  EXPECT_EQ(test::read_file(dir / "kept/a"), test::read_file(dir / "src/a"));
  EXPECT_TRUE(fs::exists(dir / "kept/b"));  // what could be salvaged stays

  // Without keep_going, extraction stops with an Io error naming b, keeps the finished a and
  // leaves no partial b.
  auto ended = read::extract(archive, dir / "strict", {}, Job::create());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, CoreError::Kind::Io);
  EXPECT_EQ(ended.error().subject, "b");  // the entry cut short
  EXPECT_TRUE(fs::exists(dir / "strict/a"));
  EXPECT_FALSE(fs::exists(dir / "strict/b"));

  // A listing needs every header, so a cut stream fails the whole listing.
  auto listed = read::list(archive, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, CoreError::Kind::Io);
}

TEST(ReadTarTest, CutPlainTar) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/first", "first");
  test::write_file(dir / "src/big", test::pseudo_random(100 * 1024));
  test::write_file(dir / "src/last", "last");
  ASSERT_EQ(test::run("tar --format=ustar -cf ../whole.tar first big last", dir / "src"), 0);
  // 50 KiB lies inside big, whose data starts after first's 512-byte header and data block and
  // runs to about 101 KiB.
  test::write_file(dir / "cut.tar", test::read_file(dir / "whole.tar").substr(0, 50 * 1024));
  const auto archive = dir / "cut.tar";
  EXPECT_EQ(read::list(archive, std::nullopt).error().kind, CoreError::Kind::Io);
  // first lies before the cut and can still be read, while last lies past it and fails with Io.
  auto first = read::read_entry(archive, "first", std::nullopt, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), "first");
  EXPECT_EQ(read::read_entry(archive, "last", std::nullopt, 100).error().kind, CoreError::Kind::Io);
  // The 1 MiB limit is far above big's size, so the failure comes from the cut and not from the
  // limit.
  auto big = read::read_entry(archive, "big", std::nullopt, 1 << 20);
  EXPECT_EQ(big.error().kind, CoreError::Kind::Io);
  EXPECT_EQ(big.error().subject, "big");
  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ok, 1u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "big");
}

// The entry before a damaged header was read whole: it is counted, and the
// damage after it is the archive's.
TEST(ReadTarTest, DamagedHeaderAfterAnEntryIsTheArchives) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/a", "a");
  test::write_file(dir / "src/b", "b");
  ASSERT_EQ(test::run("tar --format=ustar -cf ../d.tar a b", dir / "src"), 0);
  std::string bytes = test::read_file(dir / "d.tar");
  // b's header starts at 1024, after a's header and one data block; offset 20 is inside its name
  // field, so the header checksum no longer matches.
  bytes[1024 + 20] ^= 0x55;  // b's header
  test::write_file(dir / "d.tar", bytes);
  auto report = read::test(dir / "d.tar", std::nullopt, Job::create());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ok, 1u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "(archive)");
}

TEST(ReadTarTest, TestAndExtractCheckTheCompressedTrailer) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/a", "a");
  test::write_file(dir / "src/b", "b");
  // 1 MiB records: the end of the archive lies far before the end of the
  // stream, so only reading on past it reaches the damaged trailer.
  ASSERT_EQ(test::run("tar -b 2048 -czf ../t.tar.gz a b", dir / "src"), 0);
  std::string bytes = test::read_file(dir / "t.tar.gz");
  // A gzip stream ends with a 4-byte CRC-32 and then a 4-byte length, so size - 6 is inside the
  // CRC.
  bytes[bytes.size() - 6] ^= 0x01;  // the gzip CRC-32
  test::write_file(dir / "t.tar.gz", bytes);
  auto report = read::test(dir / "t.tar.gz", std::nullopt, Job::create());
  ASSERT_TRUE(report);
  // Both members are read whole and counted good before the trailer is checked; the bad CRC is
  // charged to "(archive)".
  EXPECT_EQ(report->ok, 2u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "(archive)");

  ExtractOptions keep;
  keep.keep_going = true;
  auto failed = read::extract(dir / "t.tar.gz", dir / "out", keep, Job::create());
  ASSERT_TRUE(failed);
  // keep_going reports only "(rest of archive)", and the strict extraction below fails with Io.
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].name, "(rest of archive)");
  EXPECT_EQ(read::extract(dir / "t.tar.gz", dir / "out2", {}, Job::create()).error().kind, CoreError::Kind::Io);
}

// The stream's own checksum, at its end, covers every member at once: its
// failure is the archive's, never one member's, and a member read whole is
// counted once, as good. The peer decompressors fail the same files.
TEST(ReadTarTest, AFailedStreamChecksumBlamesTheArchiveNotAMember) {
  using Damage = std::function<void(std::string&)>;
  // size - 8 is the first byte of the gzip CRC-32.
  const Damage gzip_crc = [](std::string& s) { s[s.size() - 8] ^= 1; };
  // Flips the frame's last byte, which the test treats as its content checksum.
  const Damage zstd_checksum = [](std::string& s) { s[s.size() - 1] ^= 1; };
  const Damage bzip2_stream_crc = [](std::string& s) { s[s.size() - 2] ^= 1; };  // inside the last 32 bits before the padding
  const Damage xz_block_check = [](std::string& s) {
    // The footer's backward size gives the index; the block's check lies just before it.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + s.size() - 8;
    // The xz footer is the last 12 bytes, and its backward size is stored as index size / 4 - 1; a
    // stored 2 gives 12 index bytes, so the byte flipped lies 12 + 12 + 1 = 25 bytes from the end.
    const std::size_t index = (std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16 |
                               std::size_t{p[3]} << 24) * 4 + 4;
    s[s.size() - 12 - index - 1] ^= 1;
  };
  // tar says whether the stream holds a tar, whose members are named, or one compressed file,
  // which is reported under the archive's name without its last suffix.
  struct Case {
    const char* file;
    const char* tool;
    std::string make;  // from src/a.txt, b.txt, c.txt
    Damage damage;
    bool tar;
    std::uint64_t tar_ok;  // members read whole before the check failed
  };
  const std::string tar = "tar -cf - -C src a.txt b.txt c.txt | ";
  const Case cases[] = {
      {"x.tar.gz", "gzip", tar + "gzip -c", gzip_crc, true, 3},
      {"x.tar.xz", "xz", tar + "xz -T1 -c", xz_block_check, true, 3},
      // The zstd library gives out none of a frame's last block whose
      // checksum fails; this frame is one block.
      {"x.tar.zst", "zstd", tar + "zstd -q -c", zstd_checksum, true, 0},
      {"x.tar.bz2", "bzip2", tar + "bzip2 -c", bzip2_stream_crc, true, 3},
      {"notes.txt.gz", "gzip", "gzip -c src/a.txt", gzip_crc, false, 0},
      {"notes.txt.xz", "xz", "xz -T1 -c src/a.txt", xz_block_check, false, 0},
      {"notes.txt.zst", "zstd", "zstd -q -c src/a.txt", zstd_checksum, false, 0},
      {"notes.txt.bz2", "bzip2", "bzip2 -c src/a.txt", bzip2_stream_crc, false, 0},
  };
  TempDir dir;
  test::write_file(dir / "src/a.txt", test::pseudo_random(30000, 1));
  test::write_file(dir / "src/b.txt", test::pseudo_random(20000, 2));
  test::write_file(dir / "src/c.txt", "c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Cases whose compressor is missing are skipped one by one rather than failing the test.
    if (!test::case_has_tool(c.tool)) continue;
    const fs::path archive = dir / c.file;
    ASSERT_EQ(test::run(c.make + " > " + c.file, dir.path()), 0);
    std::string bytes = test::read_file(archive);
    c.damage(bytes);
    test::write_file(archive, bytes);
    // The peer tool's own test must also fail, which shows that the flipped byte is a field that
    // tool checks.
    EXPECT_NE(test::run(std::string(c.tool) + " -t " + c.file + " 2>/dev/null", dir.path()), 0);

    auto report = read::test(archive, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->bad.size(), 1u);
    EXPECT_FALSE(report->bad[0].second.empty());
    // Inside a tar, the failure goes to "(archive)" while whole members stay good; for a single
    // file the only entry is the one that fails.
    if (c.tar) {
      EXPECT_EQ(report->ok, c.tar_ok);
      EXPECT_EQ(report->bad[0].first, "(archive)");
    } else {
      EXPECT_EQ(report->ok, 0u);
      EXPECT_EQ(report->bad[0].first, "notes.txt");
    }
  }
}

TEST(ReadTarTest, ModesAreMaskedByTheUmaskAndTimeZeroBecomesOne) {
  TempDir dir;
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
      "for name, mode, mtime in [('suid', 0o4755, 1234), ('private', 0o600, 0), ('shared', 0o664, 99)]:\n"
      "    i = tarfile.TarInfo(name); i.mode = mode; i.mtime = mtime; i.size = 1\n"
      "    t.addfile(i, io.BytesIO(b'x'))\n"
      "t.close()\n";
  test::write_file(dir / "make.py", script);
  // A USTAR archive with a setuid mode, a 0600 file with mtime 0, and a 0664 file.
  ASSERT_EQ(test::run("/usr/bin/python3 make.py m.tar", dir.path()), 0);
  // Sets umask 022 for the extraction and restores the earlier value afterwards.
  const mode_t before = ::umask(022);
  ASSERT_TRUE(read::extract(dir / "m.tar", dir / "out", {}, Job::create()));
  ::umask(before);
  const std::tuple<const char*, unsigned, time_t> cases[] = {
      {"suid", 0755, 1234}, {"private", 0600, 1}, {"shared", 0644, 99}};
  for (const auto& [name, mode, mtime] : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(st.st_mtime, mtime) << name;
    // atime is set to the same value as mtime.
    EXPECT_EQ(st.st_atime, mtime) << name;
  }
}

// Hands out bytes from memory and sets the job's cancel flag once `after`
// bytes have gone out.
class CancelAfter final : public io::Reader {
 public:
  CancelAfter(std::string bytes, Job& job, std::size_t after) : bytes_(std::move(bytes)), job_(job), after_(after) {}
  // Returns up to buf.size() bytes from pos_ and 0 once all bytes are gone; cancel is called again
  // on every read after the threshold.
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    // The flag is set during a read, so the extractor sees it partway through an entry rather than
    // between calls.
    if (pos_ >= after_) job_.cancel();
    return n;
  }

 private:
  std::string bytes_;
  Job& job_;
  std::size_t after_;
  std::size_t pos_ = 0;
};

TEST(ReadTarTest, CancelWhileWritingLeavesNoPartialFile) {
  PZ_REQUIRE_TOOL("tar");
  TempDir dir;
  test::write_file(dir / "src/small", "s");
  test::write_file(dir / "src/big", test::pseudo_random(2 << 20));
  // big is 2 MiB, so cancelling after 1 MiB of tar bytes lands in its data, after small is
  // complete.
  ASSERT_EQ(test::run("tar -cf ../c.tar small big", dir / "src"), 0);
  // Cancellation ends the extraction whether or not keep_going is set.
  for (bool keep_going : {false, true}) {
    TempDir out;
    auto job = Job::create();
    CancelAfter input(test::read_file(dir / "c.tar"), *job, 1 << 20);
    ExtractOptions o;
    o.keep_going = keep_going;
    auto dest = read::Destination::open(out.path());
    ASSERT_TRUE(dest);
    // Calls tar::extract_archive directly with the in-memory reader and an opened Destination
    // instead of an archive path.
    auto r = tar::extract_archive(input, *dest, std::nullopt, o, *job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
    EXPECT_TRUE(fs::exists(out / "small"));
    // small, finished before the cancel, stays; big, cut off partway, leaves no file.
    EXPECT_FALSE(fs::exists(out / "big"));
  }
  // A cancelled test ends with Cancelled too.
  auto job = Job::create();
  // The cancel flag is already set before the test starts, and the result is still Cancelled.
  job->cancel();
  auto r = read::test(dir / "c.tar", std::nullopt, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::cancelled());
}

TEST(ReadTarTest, NotAnArchiveIsUnsupported) {
  TempDir dir;
  test::write_file(dir / "plain.txt", "just text");
  // Text that is not a known archive gives Unsupported for both list and test, while a missing
  // file gives an Io error.
  EXPECT_EQ(read::list(dir / "plain.txt", std::nullopt).error(), CoreError::unsupported());
  EXPECT_EQ(read::test(dir / "plain.txt", std::nullopt, Job::create()).error(), CoreError::unsupported());
  EXPECT_EQ(read::list(dir / "missing.tar", std::nullopt).error().kind, CoreError::Kind::Io);
}

}  // namespace
}  // namespace pz
