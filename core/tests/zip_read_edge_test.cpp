// The ZIP paths' edge cases: damage, passwords, modes, folder names, the
// preview limit, duplicate and hostile names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "zip/archive.hpp"
#include "zip/entry_info.hpp"
#include "zip/locate.hpp"
#include "zip_read_support.hpp"

namespace pz {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Thin aliases over the shared test helpers: the whole file is read into a string so damage can be
// applied by byte offset and written back.
std::string bytes_of(const fs::path& p) { return test::read_file(p); }
void put_bytes(const fs::path& p, const std::string& s) { test::write_file(p, s); }

// Three stored files a.txt, b.txt, c.txt in s.zip.
fs::path three_stored(const TempDir& dir) {
  test::write_file(dir / "a.txt", "alpha alpha alpha");
  test::write_file(dir / "b.txt", "bravo bravo bravo");
  test::write_file(dir / "c.txt", "charlie charlie");
  EXPECT_EQ(test::run("zip -q -0 s.zip a.txt b.txt c.txt", dir.path()), 0);
  return dir / "s.zip";
}

// Only the permission bits (07777) are kept, so the results compare directly with octal modes such
// as 0755; the file-type bits are dropped.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each case damages a fresh copy of the three-entry archive. Once the central directory cannot be
// read, testing reports no good entries and a single failure under the name "(archive index)",
// while listing fails outright as Corrupt.
TEST(ZipReadEdge, DamagedOrMissingCentralDirectoryIsOneArchiveIndexPair) {
  struct Case {
    const char* label;
    std::function<std::string(std::string)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"directory header overwritten",
       [](std::string s) {
         // Overwrites the signature of the first central directory header, so the end record is
         // still found but the directory it points at is not valid.
         s.replace(s.find(std::string("PK\x01\x02", 4)), 4, "XXXX");
         return s;
       },
       "The archive is damaged: Invalid Central Directory header"},
      {"cut before the directory",
       [](std::string s) { return s.substr(0, s.find(std::string("PK\x01\x02", 4))); },
       "The archive is damaged: Could not find EOCD"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path zip = three_stored(dir);
    put_bytes(zip, c.damage(bytes_of(zip)));
    auto report = test::zip_test(zip);
    ASSERT_TRUE(report) << c.label;
    EXPECT_EQ(report->ok, 0u) << c.label;
    ASSERT_EQ(report->bad.size(), 1u) << c.label;
    EXPECT_EQ(report->bad[0].first, "(archive index)") << c.label;
    EXPECT_EQ(report->bad[0].second, c.message) << c.label;
    auto listing = test::zip_list(zip);
    ASSERT_FALSE(listing) << c.label;
    EXPECT_EQ(listing.error().kind, CoreError::Kind::Corrupt) << c.label;
  }
}

TEST(ZipReadEdge, FlippedDataByteFailsOnlyThatEntry) {
  TempDir dir;
  const fs::path zip = three_stored(dir);
  std::string s = bytes_of(zip);
  // "bravo" first appears in b.txt's stored data; XOR with 0x20 flips the case of its third letter
  // ('a' becomes 'A'), so the data no longer matches its CRC while every header stays intact.
  s[s.find("bravo") + 2] ^= 0x20;
  put_bytes(zip, s);

  auto report = test::zip_test(zip);
  ASSERT_TRUE(report);
  // The other two entries still pass: a checksum failure is charged to its own entry, not to the
  // archive.
  EXPECT_EQ(report->ok, 2u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0], std::make_pair(std::string("b.txt"), std::string("Invalid checksum")));

  // Without keep_going the error names the entry, as its subject.
  CoreError about_b = CoreError::io("Invalid checksum");
  about_b.subject = "b.txt";
  auto stopped = test::zip_extract(zip, dir / "out1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), about_b);
  EXPECT_EQ(stopped.error().display(), "Invalid checksum: b.txt");
  // An entry that fails its checksum is not left behind as a partial file.
  EXPECT_FALSE(fs::exists(dir / "out1/b.txt"));

  ExtractOptions go_on;
  go_on.keep_going = true;
  auto failures = test::zip_extract(zip, dir / "out2", go_on);
  ASSERT_TRUE(failures);
  // With keep_going the extraction succeeds and returns the failures as a list, and the good
  // entries around b.txt are still written.
  EXPECT_EQ(*failures, (std::vector<Failure>{{"b.txt", "Invalid checksum"}}));
  EXPECT_EQ(test::read_file(dir / "out2/a.txt"), "alpha alpha alpha");
  EXPECT_EQ(test::read_file(dir / "out2/c.txt"), "charlie charlie");
  EXPECT_FALSE(fs::exists(dir / "out2/b.txt"));

  // The preview path reports the same error, subject included, as the extraction that stopped.
  auto preview = test::zip_read(zip, "b.txt");
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), about_b);
}

TEST(ZipReadEdge, DamagedLocalHeader) {
  TempDir dir;
  const fs::path zip = three_stored(dir);
  std::string s = bytes_of(zip);
  // The search starts at the first "alpha", which lies in a.txt's data, so the first local
  // signature found after it belongs to b.txt; its last byte changes from 4 to 5.
  s.replace(s.find(std::string("PK\x03\x04", 4), s.find("alpha")), 4, "PK\x03\x05");
  put_bytes(zip, s);
  // Listed from the central directory; the damage is the entry's own.
  auto listed = test::zip_list(zip);
  ASSERT_TRUE(listed);
  // Listing reads only the central directory, so all three names still appear even though b.txt's
  // local header is unreadable.
  EXPECT_EQ(test::entry_paths(*listed), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  auto report = test::zip_test(zip);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ok, 2u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0],
            std::make_pair(std::string("b.txt"), std::string("The archive is damaged: Invalid local file header")));
  // c.txt's header follows b.txt's in the file, yet it still reads, so one bad header does not
  // stop the reader from locating the ones after it.
  EXPECT_EQ(*test::zip_read(zip, "c.txt"), "charlie charlie");
  EXPECT_EQ(test::zip_read(zip, "b.txt").error().display(), "The archive is damaged: Invalid local file header: b.txt");
}

// The reader judges the local headers in file order through a window of
// bytes; each entry must get the verdict, with the same error, that reading
// its header alone gives. The listing lists every entry whatever its header.
TEST(ZipReadEdge, EveryLocalHeaderIsJudgedAsReadingItAloneWould) {
  // Every case starts again from the same clean archive, so each damage is applied on its own.
  TempDir dir;
  // 1,500 stored entries of 300 bytes: the headers span several windows.
  test::write_file(dir / "make.py",
                   "import zipfile\n"
                   "with zipfile.ZipFile('many.zip', 'w') as z:\n"
                   "    for i in range(1500):\n"
                   "        z.writestr(f'd/f{i:04d}.bin', bytes([i % 251]) * 300)\n");
  ASSERT_EQ(test::run("/usr/bin/python3 make.py", dir.path()), 0);
  const std::string clean = bytes_of(dir / "many.zip");
  // Builds the zero-padded names the script writes: for i = 7, 10007 becomes "10007", substr(1)
  // gives "0007", and the name is "d/f0007.bin".
  const auto name = [](int i) { return "d/f" + std::to_string(10000 + i).substr(1) + ".bin"; };
  // The first match of a name is in its local header, because local headers come before the
  // central directory; the 30 bytes of fixed local header fields come before the name.
  const auto local = [&](int i) { return clean.find(name(i)) - 30; };
  // Searching from the first central directory signature finds the name's copy in the central
  // header, which has 46 bytes of fixed fields before the name.
  const auto central = [&](int i) { return clean.find(name(i), clean.find(std::string("PK\x01\x02", 4))) - 46; };
  struct Case {
    const char* label;
    bool fails;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"intact", false, [](std::string&) {}},
      {"signature of entry 900", true, [&](std::string& s) { s[local(900) + 3] = 5; }},
      {"name length of entry 700 runs past the end, signature of 900", true,
       [&](std::string& s) {
         // Offsets 26–27 of a local header are the name length; 0xFFFF claims a name longer than
         // the rest of the file. A second, independent failure at entry 900 checks that the window
         // still recovers after a header that overruns.
         s[local(700) + 26] = '\xff';
         s[local(700) + 27] = '\xff';
         s[local(900) + 3] = 5;
       }},
      {"entry 1200 pointing into the last bytes", true, [&](std::string& s) {
         // Offset 42 of a central header is the little-endian offset of the entry's local header.
         // Pointing it 10 bytes before the end leaves too little room for a 30-byte local header.
         const std::uint32_t at = static_cast<std::uint32_t>(s.size() - 10);
         for (int b = 0; b < 4; ++b) s[central(1200) + 42 + b] = static_cast<char>(at >> (8 * b));
       }},
      {"entry 1300 pointing past the end", true, [&](std::string& s) {
         // Each byte 0x7f gives the offset 0x7f7f7f7f, far beyond an archive of roughly half a
         // megabyte.
         for (int b = 0; b < 4; ++b) s[central(1300) + 42 + b] = '\x7f';
       }},
      {"entry 5 pointing at entry 1400's header", false, [&](std::string& s) {
         // This entry's header offset is redirected to a valid header that belongs to another
         // entry. The case expects no failure, so locating a header only requires that a readable
         // header be present at the offset.
         const std::uint32_t at = static_cast<std::uint32_t>(local(1400));
         for (int b = 0; b < 4; ++b) s[central(5) + 42 + b] = static_cast<char>(at >> (8 * b));
       }},
  };
  for (const auto& c : cases) {
    std::string s = clean;
    c.damage(s);
    put_bytes(dir / "d.zip", s);
    // What reading the headers one by one, in directory order, says.
    auto o = test::open_zip(dir / "d.zip");
    // The baseline opens the archive directly and asks each entry separately; those answers are
    // what the windowed pass must agree with.
    auto archive = zip::ZipArchive::open(*o.file, o.len);
    ASSERT_TRUE(archive) << c.label;
    bool any_failed = false;
    for (std::size_t i = 0; i < archive->size(); ++i) {
      auto alone = archive->locate_data(i);
      any_failed = any_failed || !alone;
      // local_header_found(i) is the result of the windowed pass over headers in file order; it
      // must match locate_data(i), which reads header i alone.
      ASSERT_EQ(archive->local_header_found(i), alone.has_value()) << c.label << " #" << i;
      if (!alone) {
        // For every failed entry, damage(i) must hold a recorded error, and after conversion with
        // core_error that error must equal the one the solitary read gave.
        auto damage = archive->damage(i);
        ASSERT_TRUE(damage) << c.label << " #" << i;
        EXPECT_EQ(zip::core_error(*damage), zip::core_error(alone.error())) << c.label << " #" << i;
      }
    }
    // Guards against a damage step that did nothing: each case's expected outcome (any failure or
    // none) has to actually happen.
    ASSERT_EQ(any_failed, c.fails) << c.label;
    auto listing = test::zip_list(dir / "d.zip");
    ASSERT_TRUE(listing) << c.label;
    // Listing never touches local headers, so every damaged case still lists all 1,500 entries in
    // order.
    ASSERT_EQ(listing->entries.size(), 1500u) << c.label;
    EXPECT_EQ(listing->entries[1499].path, "d/f1499.bin") << c.label;
  }
}

TEST(ZipReadEdge, DataLongerThanDeclaredIsRefused) {
  TempDir dir;
  const fs::path zip = three_stored(dir);
  // Lower b.txt's uncompressed size in the central directory from 17 to 5.
  std::string s = bytes_of(zip);
  // The search starts inside b.txt's data, so the first central header found after it is a.txt's
  // and the next one is b.txt's.
  const auto cd = s.find(std::string("PK\x01\x02", 4), s.find("bravo"));
  const auto b = s.find(std::string("PK\x01\x02", 4), cd + 4);
  // Offset 24 of a central header is the low byte of the uncompressed size. Storing 5 while 17
  // bytes of data follow must be reported as an oversized entry, not cut silently to 5 bytes.
  s[b + 24] = 5;
  put_bytes(zip, s);
  auto report = test::zip_test(zip);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].second, "File is larger than its declared uncompressed size");
}

TEST(ZipReadEdge, MissingOrWrongPasswordEndsTestExtractionAndPreview) {
  struct Case {
    const char* label;
    const char* tool;
    const char* command;
    // With a one-byte check a wrong password passes it about once in 256 tries, so the
    // wrong-password preview is asserted only for the AES cases.
    bool deterministic_check;  // a 2-byte verifier, not a 1-in-256 check byte
  };
  const std::vector<Case> cases = {
      {"Info-ZIP traditional", "zip", "zip -q -P secret p.zip a.txt b.txt c.txt", false},
      {"7-Zip AES-256 (AE-2)", "7zz", "7zz a -tzip -psecret -mem=AES256 p.zip a.txt b.txt c.txt >/dev/null", true},
      {"bsdtar AES-256 (AE-1)", "bsdtar",
       "bsdtar --format zip --options zip:encryption=aes256 --passphrase secret -cf p.zip a.txt b.txt c.txt", true},
  };
  for (const auto& c : cases) {
    // Skips just this case when its writing tool is not installed, so the other cases still run.
    PZ_CASE_REQUIRES_TOOL(c.tool);
    TempDir dir;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) test::write_file(dir / n, std::string(40, n[0]) + " content");
    ASSERT_EQ(test::run(c.command, dir.path()), 0) << c.label;
    const fs::path zip = dir / "p.zip";

    // No password and an empty password are both treated as a missing password.
    for (const std::optional<std::string>& pw : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
      auto t = test::zip_test(zip, pw);
      ASSERT_FALSE(t) << c.label;
      EXPECT_EQ(t.error(), CoreError::need_password()) << c.label;
    }
    ExtractOptions none;
    // keep_going does not turn a missing password into per-entry failures: the extraction still
    // ends with need_password.
    none.keep_going = true;
    auto x = test::zip_extract(zip, dir / "out", none);
    ASSERT_FALSE(x) << c.label;
    EXPECT_EQ(x.error(), CoreError::need_password()) << c.label;
    auto r = test::zip_read(zip, "a.txt");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), CoreError::need_password()) << c.label;

    auto wt = test::zip_test(zip, "wrong");
    ASSERT_FALSE(wt) << c.label;
    EXPECT_EQ(wt.error(), CoreError::wrong_password()) << c.label;
    ExtractOptions wrong;
    wrong.password = "wrong";
    wrong.keep_going = true;
    auto wx = test::zip_extract(zip, dir / "out", wrong);
    ASSERT_FALSE(wx) << c.label;
    EXPECT_EQ(wx.error(), CoreError::wrong_password()) << c.label;
    if (c.deterministic_check) {
      auto wr = test::zip_read(zip, "a.txt", "wrong");
      ASSERT_FALSE(wr) << c.label;
      EXPECT_EQ(wr.error(), CoreError::wrong_password()) << c.label;
    }
    // The right password still opens a middle entry, which shows the archive was written
    // correctly.
    auto good = test::zip_read(zip, "b.txt", "secret");
    ASSERT_TRUE(good) << c.label;
    EXPECT_EQ(*good, std::string(40, 'b') + " content");
  }
}

// The password passed its verification value, so a failed authentication
// code is the entry's damage: only that entry fails, as 7zz reports it.
TEST(ZipReadEdge, AesAuthenticationFailureWithTheRightPasswordIsThatEntrysDamage) {
  struct Case {
    const char* label;
    const char* tool;
    const char* command;
  };
  const std::vector<Case> cases = {
      {"7-Zip AES-256 (AE-2)", "7zz", "7zz a -tzip -psecret -mem=AES256 p.zip a.txt b.txt c.txt >/dev/null"},
      {"bsdtar AES-256 (AE-1, CRC kept)", "bsdtar",
       "bsdtar --format zip --options zip:encryption=aes256 --passphrase secret -cf p.zip a.txt b.txt c.txt"},
  };
  const CoreError damaged = CoreError::corrupt("the file's authentication code does not match");
  for (const auto& c : cases) {
    PZ_CASE_REQUIRES_TOOL(c.tool);
    TempDir dir;
    // pseudo_random data gives 3,000 bytes per file that do not compress, so a flipped byte lands
    // in real ciphertext rather than in a short compressed stream.
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) test::write_file(dir / n, test::pseudo_random(3000, n[0]));
    ASSERT_EQ(test::run(c.command, dir.path()), 0) << c.label;
    const fs::path zip = dir / "p.zip";
    std::string s = bytes_of(zip);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    // a.txt is the first entry at offset 0: local fixed header (30) + name length (offset 26) +
    // extra length (offset 28) gives the start of the encryption header, then 16 bytes of AES-256
    // salt and the 2-byte password verifier come before the ciphertext.
    const std::size_t ciphertext = 30 + zip::le16(p + 26) + zip::le16(p + 28) + 16 + 2;  // salt, verifier
    s[ciphertext + 20] ^= 1;  // inside a.txt, the first entry
    put_bytes(zip, s);
    // 7zz must reject the damaged archive too, which confirms that the flipped byte breaks the
    // authentication code and not some ignored field.
    EXPECT_NE(test::run("7zz t -psecret p.zip >/dev/null 2>&1", dir.path()), 0) << c.label;

    auto report = test::zip_test(zip, "secret");
    ASSERT_TRUE(report) << c.label;
    EXPECT_EQ(report->ok, 2u) << c.label;
    // Only a.txt fails, and its message is the corrupt error's display text; b.txt and c.txt pass.
    EXPECT_EQ(report->bad, (std::vector<std::pair<std::string, std::string>>{{"a.txt", damaged.display()}}))
        << c.label;

    ExtractOptions go_on;
    go_on.password = "secret";
    go_on.keep_going = true;
    auto failures = test::zip_extract(zip, dir / "out", go_on);
    ASSERT_TRUE(failures) << c.label;
    EXPECT_EQ(*failures, (std::vector<Failure>{{"a.txt", damaged.display()}})) << c.label;
    // The entry that fails authentication is not written, even though its data had already been
    // decrypted.
    EXPECT_FALSE(fs::exists(dir / "out/a.txt")) << c.label;
    EXPECT_EQ(test::read_file(dir / "out/b.txt"), test::read_file(dir / "b.txt")) << c.label;
    EXPECT_EQ(test::read_file(dir / "out/c.txt"), test::read_file(dir / "c.txt")) << c.label;

    CoreError about_a = damaged;
    about_a.subject = "a.txt";
    ExtractOptions strict;
    strict.password = "secret";
    // Without keep_going the same damage stops the extraction, with the error naming a.txt as its
    // subject.
    auto stopped = test::zip_extract(zip, dir / "strict", strict);
    ASSERT_FALSE(stopped) << c.label;
    EXPECT_EQ(stopped.error(), about_a) << c.label;
    auto preview = test::zip_read(zip, "a.txt", "secret");
    ASSERT_FALSE(preview) << c.label;
    EXPECT_EQ(preview.error(), about_a) << c.label;
    // A password that fails the verification value is still a wrong password.
    auto wrong = test::zip_test(zip, "wrong");
    ASSERT_FALSE(wrong) << c.label;
    EXPECT_EQ(wrong.error(), CoreError::wrong_password()) << c.label;
  }
}

TEST(ZipReadEdge, MixedArchiveReadsPlainEntriesWithoutPassword) {
  TempDir dir;
  test::write_file(dir / "enc.txt", "secret things");
  test::write_file(dir / "plain.txt", "open things");
  // The first command writes enc.txt encrypted; the second adds plain.txt without a password, so
  // one archive mixes both kinds.
  ASSERT_EQ(test::run("zip -q -P secret m.zip enc.txt && zip -q m.zip plain.txt", dir.path()), 0);
  const fs::path zip = dir / "m.zip";
  auto listing = test::zip_list(zip);
  ASSERT_TRUE(listing);
  // The archive counts as encrypted when any entry is, even though plain.txt can be read without a
  // password.
  EXPECT_TRUE(listing->encrypted);
  ASSERT_EQ(listing->entries.size(), 2u);
  EXPECT_TRUE(listing->entries[0].encrypted);
  EXPECT_FALSE(listing->entries[1].encrypted);
  EXPECT_EQ(*test::zip_read(zip, "plain.txt"), "open things");
  EXPECT_EQ(test::zip_read(zip, "enc.txt").error(), CoreError::need_password());
  EXPECT_EQ(*test::zip_read(zip, "enc.txt", "secret"), "secret things");
  auto report = test::zip_test(zip, "secret");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ok, 2u);
}

// Each case sets only the version-made-by and external attributes fields on an EntryInfo. The host
// is the high byte of made_by (0 = MS-DOS, 3 = Unix, 0x0A here is some other host). A Unix host
// uses only the upper 16 bits as the mode, and none if they are zero. An MS-DOS host maps
// attribute bit 0x10 (folder) to 0775 and bit 0x01 (read-only) to removing write permission. Any
// other host is trusted only when its upper bits are set.
TEST(ZipReadEdge, UnixModeRule) {
  struct Case {
    std::uint16_t made_by;
    std::uint32_t attrs;
    std::optional<std::uint32_t> mode;
  };
  const std::vector<Case> cases = {
      {0x0314, 0, std::nullopt},                      // no attributes
      {0x0014, 0x20, 0664},                            // MS-DOS file
      {0x0014, 0x21, 0444},                            // MS-DOS read-only
      {0x0014, 0x10, 0775},                            // MS-DOS folder
      {0x0014, 0x11, 0555},                            // MS-DOS read-only folder
      {0x0314, (0100755u << 16) | 0x20, 0100755},      // Unix
      {0x0A14, (0100640u << 16), 0100640},             // other host, upper bits set
      {0x0A14, 0x20, std::nullopt},                    // other host, MS-DOS bits only
      {0x0314, 0x20, std::nullopt},                    // Unix host without a mode
  };
  for (const auto& c : cases) {
    zip::EntryInfo e;
    e.version_made_by = c.made_by;
    e.external_attrs = c.attrs;
    EXPECT_EQ(e.unix_mode(), c.mode) << std::hex << c.made_by << " " << c.attrs;
  }
}

TEST(ZipReadEdge, ExtractionGivesUnixAndDosModes) {
  TempDir dir;
  test::write_file(dir / "run.sh", "#!/bin/sh\n");
  test::write_file(dir / "private.txt", "p");
  fs::permissions(dir / "run.sh", static_cast<fs::perms>(0755));
  fs::permissions(dir / "private.txt", static_cast<fs::perms>(0640));
  ASSERT_EQ(test::run("zip -q u.zip run.sh private.txt", dir.path()), 0);
  // Builds entries with create_system 0 (MS-DOS) so their modes come only from the DOS read-only
  // bit, 0x21 for read-only and 0x20 for an ordinary file.
  ASSERT_EQ(test::run_python(R"(import zipfile
with zipfile.ZipFile('d.zip', 'w') as z:
    for name, attrs in [('ro.txt', 0x21), ('rw.txt', 0x20)]:
        info = zipfile.ZipInfo(name)
        info.create_system = 0
        info.external_attr = attrs
        z.writestr(info, 'dos')
)", dir.path()), 0);
  // Both archives are extracted into the same out folder; their entry names do not overlap.
  ASSERT_TRUE(test::zip_extract(dir / "u.zip", dir / "out"));
  ASSERT_TRUE(test::zip_extract(dir / "d.zip", dir / "out"));
  EXPECT_EQ(mode_of(dir / "out/run.sh"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/private.txt"), 0640u);
  EXPECT_EQ(mode_of(dir / "out/ro.txt"), 0444u);
  // Only the read bits and the owner's write bit are checked, so the result may or may not keep
  // the 0664 group-write bit that the mode rule gives.
  EXPECT_EQ(mode_of(dir / "out/rw.txt") & 0644u, 0644u);
}

// Python writes these names exactly as given, so 'docs\\' and 'docs\\readme.txt' reach the archive
// with backslashes, as some Windows tools write them.
const char* kFolderNames = R"(import zipfile
with zipfile.ZipFile('f.zip', 'w') as z:
    z.writestr('docs\\', '')
    z.writestr('docs\\readme.txt', 'read me')
    z.writestr('pics/', '')
    z.writestr('pics/cat.txt', 'meow')
)";

TEST(ZipReadEdge, FoldersEndInSlashOrBackslash) {
  TempDir dir;
  ASSERT_EQ(test::run_python(kFolderNames, dir.path()), 0);
  const fs::path zip = dir / "f.zip";
  auto listing = test::zip_list(zip);
  ASSERT_TRUE(listing);
  // Backslashes become slashes and the trailing separator is removed, so 'docs\\' and 'pics/' both
  // list as plain folder names marked as folders.
  EXPECT_EQ(listing->entries, (std::vector<Entry>{{"docs", 0, 0, true, false},
                                                  {"docs/readme.txt", 7, 7, false, false},
                                                  {"pics", 0, 0, true, false},
                                                  {"pics/cat.txt", 4, 4, false, false}}));
  EXPECT_EQ(*test::zip_read(zip, "docs/readme.txt"), "read me");
  // A folder can be named with or without its trailing slash, and previewing it gives empty
  // content instead of an error.
  EXPECT_EQ(*test::zip_read(zip, "docs/"), "");
  EXPECT_EQ(*test::zip_read(zip, "pics"), "");
  auto report = test::zip_test(zip);
  ASSERT_TRUE(report);
  // Testing counts only the two files; folders do not add to the ok count.
  EXPECT_EQ(report->ok, 2u);
  ASSERT_TRUE(test::zip_extract(zip, dir / "out"));
  EXPECT_TRUE(fs::is_directory(dir / "out/docs"));
  EXPECT_EQ(test::read_file(dir / "out/docs/readme.txt"), "read me");
  EXPECT_EQ(test::read_file(dir / "out/pics/cat.txt"), "meow");
}

TEST(ZipReadEdge, PreviewLimitAndMissingEntry) {
  TempDir dir;
  test::write_file(dir / "k.bin", test::pseudo_random(1000, 4));
  ASSERT_EQ(test::run("zip -q k.zip k.bin", dir.path()), 0);
  const fs::path zip = dir / "k.zip";
  // The limit is inclusive: a 1,000-byte entry fits a limit of 1,000 but not one of 999.
  EXPECT_EQ(test::zip_read(zip, "k.bin", {}, 1000)->size(), 1000u);
  EXPECT_EQ(test::zip_read(zip, "k.bin", {}, 999).error(), CoreError::other("File is too large to preview"));
  EXPECT_EQ(test::zip_read(zip, "nothing.txt").error(), CoreError::other("Entry not found"));
}

TEST(ZipReadEdge, DuplicateNamesFirstPreviewedBothExtracted) {
  TempDir dir;
  ASSERT_EQ(test::run_python(R"(import zipfile, warnings
warnings.simplefilter('ignore')
with zipfile.ZipFile('d.zip', 'w') as z:
    z.writestr('a.txt', 'first')
    z.writestr('a.txt', 'second')
)", dir.path()), 0);
  const fs::path zip = dir / "d.zip";
  // Listing keeps both entries with the same name instead of merging them.
  EXPECT_EQ(test::zip_list(zip)->entries.size(), 2u);
  // Previewing by name picks the first matching entry in directory order.
  EXPECT_EQ(*test::zip_read(zip, "a.txt"), "first");
  ExtractOptions rename;
  rename.overwrite = Overwrite::Rename;
  // With Overwrite::Rename the second a.txt does not replace the first; it gets a " (2)" suffix
  // before the extension.
  ASSERT_TRUE(test::zip_extract(zip, dir / "out", rename));
  EXPECT_EQ(test::read_file(dir / "out/a.txt"), "first");
  EXPECT_EQ(test::read_file(dir / "out/a (2).txt"), "second");
}

TEST(ZipReadEdge, EmptyArchive) {
  TempDir dir;
  // Closing a ZipFile without writing anything produces just an end-of-central-directory record
  // with zero entries.
  ASSERT_EQ(test::run_python("import zipfile\nzipfile.ZipFile('e.zip', 'w').close()\n", dir.path()), 0);
  auto listing = test::zip_list(dir / "e.zip");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_FALSE(listing->encrypted);
  auto report = test::zip_test(dir / "e.zip");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ok, 0u);
  EXPECT_TRUE(report->bad.empty());
  // Extracting nothing succeeds and returns an empty failure list.
  EXPECT_TRUE(test::zip_extract(dir / "e.zip", dir / "out")->empty());
}

TEST(ZipReadEdge, NamesThatAreNotUtf8AreCodePage437) {
  TempDir dir;
  // The subclass clears general-purpose bit 11 (0x800), the UTF-8 flag, and encodes names in code
  // page 437, so the reader must decode them as CP437 and not as UTF-8.
  ASSERT_EQ(test::run_python(R"(import zipfile
class Cp437(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits & ~0x800
with zipfile.ZipFile('c.zip', 'w') as z:
    for name in ['café ½░.txt', 'dossier ½/', 'fin ░']:
        info = Cp437(name)
        info.create_system = 0
        z.writestr(info, '' if name.endswith('/') else 'x')
)", dir.path()), 0);
  auto listing = test::zip_list(dir / "c.zip");
  ASSERT_TRUE(listing);
  const std::vector<Entry> want = {{"café ½░.txt", 1, 1, false, false},
                                   {"dossier ½", 0, 0, true, false},
                                   {"fin ░", 1, 1, false, false}};
  // Names come back as UTF-8 after decoding, and the folder entry loses its trailing slash as in
  // other listings.
  EXPECT_EQ(listing->entries, want);
  EXPECT_EQ(*test::zip_read(dir / "c.zip", "café ½░.txt"), "x");
}

TEST(ZipReadEdge, UnsupportedMethodFailsOnlyItsEntries) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::write_file(dir / "a.txt", std::string(5000, 'p') + "some text");
  ASSERT_EQ(test::run("7zz a -tzip -mm=Deflate p.zip a.txt >/dev/null", dir.path()), 0);
  // The method field of the local and the central header becomes 6 (Implode).
  std::string zip = test::read_file(dir / "p.zip");
  // a.txt is the first entry, so its local header starts at offset 0, and offset 8 is its
  // compression method field.
  zip[8] = 6;
  const std::size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // Offset 10 of the central header is its copy of the method; both copies are changed so the
  // local and central headers agree.
  zip[central + 10] = 6;
  test::write_file(dir / "p.zip", zip);
  // An unsupported method does not stop listing; only reading the data fails.
  EXPECT_EQ(test::zip_list(dir / "p.zip")->entries.size(), 1u);
  auto report = test::zip_test(dir / "p.zip");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ok, 0u);
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].second, "compression method not supported: Implode");
}

TEST(ZipReadEdge, CancelledJobEndsTestAndExtraction) {
  TempDir dir;
  const fs::path zip = three_stored(dir);
  // The job is cancelled before either call starts, so both return cancelled rather than a report
  // or a failure list.
  auto job = Job::create();
  job->cancel();
  EXPECT_EQ(test::zip_test(zip, {}, job).error(), CoreError::cancelled());
  EXPECT_EQ(test::zip_extract(zip, dir / "out", {}, job).error(), CoreError::cancelled());
}

// An input that cancels its job once it has handed out `after` bytes.
class CancellingInput final : public io::ReadSeek {
 public:
  CancellingInput(io::File file, JobRef job, std::uint64_t after)
      : file_(std::move(file)), job_(std::move(job)), after_(after) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = file_.read(buf);
    // The count grows only on successful reads, and the strict > means that handing out exactly
    // `after` bytes does not cancel yet.
    if (n && (given_ += *n) > after_) job_->cancel();
    return n;
  }
  io::Result<std::uint64_t> seek(io::SeekFrom to) override { return file_.seek(to); }

 private:
  io::File file_;
  JobRef job_;
  std::uint64_t after_, given_ = 0;
};

TEST(ZipReadEdge, CancellingInsideALargeEntryLeavesNoPartialFile) {
  TempDir dir;
  test::write_file(dir / "a.txt", "small");
  // A 4 MiB stored file that comes after the small one: cancellation after 1 MiB of input is
  // certain to land inside big.bin, once a.txt is complete.
  test::write_file(dir / "big.bin", test::pseudo_random(4 << 20, 5));
  ASSERT_EQ(test::run("zip -q -0 c.zip a.txt big.bin", dir.path()), 0);
  for (bool keep_going : {false, true}) {
    const fs::path dest = dir / (keep_going ? "out2" : "out1");
    auto destination = read::Destination::open(dest);
    ASSERT_TRUE(destination);
    auto job = Job::create();
    auto file = io::File::open_read(dir / "c.zip");
    ASSERT_TRUE(file);
    const auto len = *file->size();
    // CancellingInput sits under Counting, and both share the job, so the extractor sees the
    // cancellation through the same job it was given.
    Counting input(std::make_unique<CancellingInput>(std::move(*file), job, 1 << 20), job);
    ExtractOptions options;
    options.keep_going = keep_going;
    // Calls the ZIP format's extract directly with its own input, so the cancelling reader is the
    // one the extractor reads from.
    auto result = zip::zip_format().extract({{}, ArchiveFormat::Zip, &input, len}, *destination, std::nullopt, options, job);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::cancelled());
    // a.txt, already finished, stays in place; only the interrupted big.bin is removed, whether or
    // not keep_going is set.
    EXPECT_EQ(test::read_file(dest / "a.txt"), "small");
    EXPECT_FALSE(fs::exists(dest / "big.bin"));
  }
}

TEST(ZipReadEdge, Zip64WithManyEntriesAndStreamedDescriptor) {
  TempDir dir;
  // More than 65,535 entries cannot be counted in the classic end record, so Python's zipfile
  // writes Zip64 end records, and the reader has to use them to find all 70,000.
  ASSERT_EQ(test::run_python(R"(import zipfile
with zipfile.ZipFile('many.zip', 'w') as z:
    for i in range(70000):
        z.writestr('f%05d' % i, str(i))
)", dir.path()), 0);
  auto listing = test::zip_list(dir / "many.zip");
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->entries.size(), 70000u);
  EXPECT_EQ(listing->entries.back().path, "f69999");
  EXPECT_EQ(*test::zip_read(dir / "many.zip", "f69999"), "69999");

  test::write_file(dir / "big.txt", std::string(300000, 'z'));
  // zip reading stdin and writing to a pipe cannot seek back, so it writes one entry named "-"
  // whose sizes follow its data in a data descriptor.
  ASSERT_EQ(test::run("cat big.txt | zip -q - - | cat > s.zip", dir.path()), 0);
  auto report = test::zip_test(dir / "s.zip");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, 1u);
  EXPECT_TRUE(report->bad.empty());
  EXPECT_EQ(test::zip_read(dir / "s.zip", "-")->size(), 300000u);
}

TEST(ZipReadEdge, HostileNamesNeverLeaveTheDestination) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  const std::string abs = (outside / "abs.txt").string();
  // The script runs in `outside`, so h.zip and the script file it leaves there (make.py) are both
  // expected in the final tree.
  ASSERT_EQ(test::run_python("import zipfile\nwith zipfile.ZipFile('h.zip', 'w') as z:\n"
                             "    for n in ['../e1.txt', 'a/../../e2.txt', '" + abs + "', '..\\\\e4.txt',\n"
                             "              'a\\\\..\\\\..\\\\e5.txt', './fine.txt', 'ok\\\\inner.txt', '..', '/']:\n"
                             "        z.writestr(n, 'x')\n",
                             outside), 0);
  // Each refused name is passed over and recorded by its name, with or
  // without keep_going; the other entries are written.
  const fs::path dest = outside / "dest";
  // The result is the same with and without keep_going: refused names are recorded and the
  // extraction still succeeds.
  for (const bool keep_going : {false, true}) {
    fs::remove_all(dest);
    ExtractOptions options;
    options.keep_going = keep_going;
    auto failures = test::zip_extract(outside / "h.zip", dest, options);
    ASSERT_TRUE(failures) << failures.error().display();
    std::vector<std::string> failed;
    for (const auto& f : *failures) failed.push_back(f.name);
    // Refused are any name with a ".." component under either separator, an absolute path, a bare
    // "..", and "/". "./fine.txt" and "ok\inner.txt" are allowed.
    EXPECT_EQ(failed, (std::vector<std::string>{"../e1.txt", "a/../../e2.txt", abs, "..\\e4.txt",
                                                "a\\..\\..\\e5.txt", "..", "/"}));
    // The message puts the reason first and the entry name after a colon.
    EXPECT_EQ(failures->front().message, "entry name with \"..\" refused: ../e1.txt");
  }
  std::vector<std::string> written;
  // Walks everything under `outside`, not only `dest`, so a file that escaped to outside/e1.txt or
  // e4.txt would appear here and fail the comparison.
  for (const auto& e : fs::recursive_directory_iterator(outside)) written.push_back(fs::relative(e.path(), outside).string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"dest", "dest/fine.txt", "dest/ok", "dest/ok/inner.txt", "h.zip",
                                               "make.py"}));
}

}  // namespace
}  // namespace pz
