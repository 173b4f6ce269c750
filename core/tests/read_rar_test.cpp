// RAR archives made at test time with the `rar` tool: listing, integrity test
// and preview through the UnRAR library.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
namespace rarfx = test::rar;

// The text a test report carries for an entry that fails its checksum; `read_entry` gives the same
// text with ": " and the entry's name after it, as the flipped-byte test checks.
const std::string kCrcError = "The archive is damaged: File CRC error";

// One way of making an archive with the `rar` tool: `switches` go to `make_rar` as they stand, and
// `solid` and the presence of `password` are what the listing is expected to report.
struct Kind {
  const char* name;
  const char* switches;
  const char* password;  // the one the archive was made with, or null
  bool solid;
  bool headers_encrypted;
};
// The order matters: other tests take `kKinds[0]` as the plain archive and `kKinds[1]` as the
// solid one.
const Kind kKinds[] = {
    {"plain", "", nullptr, false, false},
    {"solid", "-s -m5", nullptr, true, false},
    {"blake2", "-htb -m1", nullptr, false, false},
    {"data-password", "-psecret", "secret", false, false},
    {"header-password", "-hpsecret", "secret", false, true},
    {"volumes", "-v100k", nullptr, false, false},
    {"solid-volumes-header-password", "-s -v100k -hpsecret", "secret", true, true},
};

// A null password becomes no password at all, which the reader may treat apart from an empty
// string; the password test shows both end in `need_password` for `test` on a data-encrypted
// archive.
std::optional<std::string> password_of(const Kind& k) {
  return k.password ? std::optional<std::string>(k.password) : std::nullopt;
}

// The error of a result, none for a success.
template <class T>
std::optional<CoreError> error_of(const CoreResult<T>& r) {
  // Lets `EXPECT_EQ` compare a result with an expected error directly: a success gives `nullopt`,
  // which never equals a `CoreError`, so the check fails instead of calling `error()` on a
  // success.
  if (r) return std::nullopt;
  return r.error();
}

// The source tree is made once per `TempDir` and reused, so every kind archives the same files;
// each archive is named after its kind, e.g. "solid.rar".
fs::path make_kind(const TempDir& dir, const Kind& k) {
  if (!fs::exists(dir / "src")) rarfx::make_tree(dir / "src");
  return rarfx::make_rar(dir / "src", dir / (std::string(k.name) + ".rar"), k.switches);
}

TEST(ReadRarTest, ListTestAndPreviewEveryKind) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const fs::path archive = make_kind(dir, k);
    const auto pw = password_of(k);
    const bool encrypted = k.password != nullptr;

    // Each kind is listed, tested and previewed with the password it was made with, or none.
    auto listing = read::list(archive, pw);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->format, ArchiveFormat::Rar);
    EXPECT_EQ(listing->archive_size, fs::file_size(archive));
    EXPECT_EQ(listing->solid, k.solid);
    EXPECT_EQ(listing->encrypted, encrypted);
    std::map<std::string, Entry> by_name;
    for (const auto& e : listing->entries) {
      // `emplace` answers false for a path already present, so a name listed twice is reported
      // before the count below would hide it.
      EXPECT_TRUE(by_name.emplace(e.path, e).second) << "listed twice: " << e.path;
    }
    // Files plus folders and nothing else: an extra or missing entry changes this count.
    EXPECT_EQ(by_name.size(), rarfx::tree_files().size() + rarfx::tree_folders().size());
    for (const auto& f : rarfx::tree_files()) {
      SCOPED_TRACE(f.path);
      ASSERT_TRUE(by_name.contains(f.path));
      const Entry& e = by_name[f.path];
      EXPECT_EQ(e.size, f.content.size());
      // The listing gives every RAR file entry a packed size of 0, whatever the kind.
      EXPECT_EQ(e.packed, 0u);
      EXPECT_FALSE(e.is_dir);
      EXPECT_EQ(e.encrypted, encrypted);
    }
    for (const auto& d : rarfx::tree_folders()) EXPECT_TRUE(by_name[d].is_dir) << d;

    auto job = Job::create();
    auto report = read::test(archive, pw, job);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, rarfx::tree_files().size());
    // The streamed message is only built when the expectation fails, that is when `bad` has an
    // element, so `front()` is reached only then.
    EXPECT_TRUE(report->bad.empty()) << report->bad.front().first << ": " << report->bad.front().second;
    // The library reads the archive itself: progress counts the unpacked
    // sizes of the entries tested, as the extraction does.
    std::uint64_t unpacked = 0;
    for (const auto& f : rarfx::tree_files()) unpacked += f.content.size();
    // Progress counts unpacked bytes, not archive bytes: both totals are the sum of the tree
    // files' sizes, for solid and encrypted kinds too.
    EXPECT_EQ(job->total(), unpacked);
    EXPECT_EQ(job->done(), unpacked);

    for (const auto& f : rarfx::tree_files()) {
      // A limit far above any tree file (the largest, big.bin, is 300 KiB), so no file is refused
      // for its size.
      auto bytes = read::read_entry(archive, f.path, pw, 209'715'200);
      ASSERT_TRUE(bytes) << f.path << ": " << bytes.error().display();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), f.content) << f.path;
    }
    // A folder named with a trailing slash reads as no bytes, not as "Entry not found"; the small
    // limit does not matter for it.
    auto folder = read::read_entry(archive, "docs/sub/", pw, 10);
    ASSERT_TRUE(folder) << folder.error().display();
    EXPECT_TRUE(folder->empty());
  }
}

TEST(ReadRarTest, PreviewFindsBackslashNamesAndHoldsTheLimit) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  const fs::path archive = make_kind(dir, kKinds[0]);
  // A name with backslashes finds the entry listed as "docs/sub/deep.txt".
  auto deep = read::read_entry(archive, "docs\\sub\\deep.txt", std::nullopt, 100);
  ASSERT_TRUE(deep) << deep.error().display();
  EXPECT_EQ(std::string(deep->begin(), deep->end()), "deep\n");

  // The limit is inclusive: a limit equal to big.bin's 300 KiB reads it whole, one byte less is
  // refused.
  const std::uint64_t big = 300 * 1024;
  auto exact = read::read_entry(archive, "big.bin", std::nullopt, big);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->size(), big);
  EXPECT_EQ(read::read_entry(archive, "big.bin", std::nullopt, big - 1).error(),
            CoreError::other("File is too large to preview"));
  // A name not in the archive is its own error, apart from the size refusal.
  EXPECT_EQ(read::read_entry(archive, "nope.txt", std::nullopt, big).error(), CoreError::other("Entry not found"));
}

TEST(ReadRarTest, MissingAndWrongPasswords) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  // A password outside ASCII reaches the library as wide text, whatever the locale.
  const std::string pw = "pässwörd 字";
  // `sh_quote` keeps the space and the non-ASCII bytes of the password one shell word in the
  // `-p`/`-hp` switch.
  const fs::path data = rarfx::make_rar(dir / "src", dir / "data.rar", "-p" + test::sh_quote(pw));
  const fs::path headers = rarfx::make_rar(dir / "src", dir / "headers.rar", "-hp" + test::sh_quote(pw));
  const auto need = CoreError::need_password();
  const auto wrong = CoreError::wrong_password();

  // Data only: the listing needs no password; every read of data does.
  ASSERT_TRUE(read::list(data, std::nullopt));
  EXPECT_EQ(read::test(data, std::nullopt, Job::create()).error(), need);
  // An empty password counts as a missing one, not as a wrong one.
  EXPECT_EQ(read::test(data, std::string(""), Job::create()).error(), need);
  EXPECT_EQ(read::test(data, std::string("wrong"), Job::create()).error(), wrong);
  EXPECT_EQ(read::read_entry(data, "docs/readme.txt", std::nullopt, 100).error(), need);
  EXPECT_EQ(read::read_entry(data, "docs/readme.txt", std::string("wrong"), 100).error(), wrong);
  auto right = read::read_entry(data, "docs/readme.txt", pw, 100);
  ASSERT_TRUE(right) << right.error().display();
  EXPECT_EQ(std::string(right->begin(), right->end()), "read me\n");

  // Headers too: nothing can be read without the right password.
  EXPECT_EQ(read::list(headers, std::nullopt).error(), need);
  EXPECT_EQ(read::list(headers, std::string("")).error(), need);
  // With encrypted headers even the listing tells a wrong password apart from a missing one.
  EXPECT_EQ(read::list(headers, std::string("wrong")).error(), wrong);
  EXPECT_EQ(read::test(headers, std::nullopt, Job::create()).error(), need);
  EXPECT_EQ(read::test(headers, std::string("wrong"), Job::create()).error(), wrong);
  EXPECT_EQ(read::read_entry(headers, "docs/readme.txt", std::nullopt, 100).error(), need);
  EXPECT_EQ(read::read_entry(headers, "docs/readme.txt", std::string("wrong"), 100).error(), wrong);
  auto listed = read::list(headers, pw);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->encrypted);
  auto tested = read::test(headers, pw, Job::create());
  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(tested->ok, rarfx::tree_files().size());
}


// The test report goes on past a damaged entry: one failure, the rest counted good.
TEST(ReadRarTest, FlippedByteIsAFailureOfItsEntry) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  // Stored and solid: the damaged entry fails its checksum, and the test goes
  // on with the entries after it, as unrar's does.
  struct Case {
    // Made by the support helpers from the folder named in `sources`; `damaged` is the entry whose
    // byte was flipped and `after` the one that follows it.
    fs::path archive;
    std::string sources;  // the folder the archive was made of
    std::size_t entries;
    std::string damaged, after;
  } cases[] = {
      {rarfx::make_flipped(dir.path()), "c", 3, "2.txt", "3.txt"},
      {rarfx::make_flipped_solid(dir.path()), "s", 4, "2.dat", "3.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.filename().string());
    auto listing = read::list(c.archive, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->entries.size(), c.entries);

    auto job = Job::create();
    auto report = read::test(c.archive, std::nullopt, job);
    ASSERT_TRUE(report) << report.error().display();
    // `done` reaches `total`, so the damaged entry's bytes were counted although its checksum
    // failed.
    EXPECT_EQ(job->done(), job->total());  // the damaged entry was read through too
    // One entry short of all: 3 entries give 2 good, and the solid archive's 4 give 3, so entries
    // after the damaged one still count.
    EXPECT_EQ(report->ok, c.entries - 1);
    ASSERT_EQ(report->bad.size(), 1u);
    EXPECT_EQ(report->bad[0], std::make_pair(c.damaged, kCrcError));
    // The peer check runs only where `unrar` is installed; it must also find exactly one error.
    if (test::have_tool("unrar"))
      EXPECT_NE(test::run_output("unrar t " + test::sh_quote(c.archive.string()) + " 2>&1").find("Total errors: 1"),
                std::string::npos);

    EXPECT_EQ(read::read_entry(c.archive, c.damaged, std::nullopt, 1 << 20).error().display(),
              "The archive is damaged: File CRC error: " + c.damaged);
    // The entry after the damaged one still previews intact, in the solid archive as well, whose
    // entries are unpacked in order.
    auto after = read::read_entry(c.archive, c.after, std::nullopt, 1 << 20);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(std::string(after->begin(), after->end()), test::read_file(dir / c.sources / c.after));
  }
}

// The library opens an archive whose main header is damaged as if it held no
// entries; unrar reports "Main archive header is corrupt".
TEST(ReadRarTest, DamagedMainHeaderIsADamagedArchive) {
  TempDir dir;
  // RAR 5 archives are made by the rar tool, RAR 1.5-4 ones crafted.
  const bool have_rar = test::have_tool("rar");
  // Without `rar` the RAR 5 path and bytes stay empty; the cases built on them are skipped by
  // `PZ_CASE_REQUIRES_TOOL("rar")`, and crafted cases pass "" for the tool.
  const fs::path rar5 = have_rar ? make_kind(dir, kKinds[0]) : fs::path();
  const auto rar5_bytes = have_rar ? rarfx::read_bytes(rar5) : std::vector<std::uint8_t>();
  const auto rar4_bytes = rarfx::rar4_archive({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
  // The library reads these in three ways (no entries at all, the entries
  // then a damaged header, a damaged header at once); each is a damaged
  // archive whose first header is damaged. RAR 5: the CRC-32 at 8, the
  // header's size from 12; RAR 1.5-4: the checksum at 7, the size at 12.
  struct Damage {
    const char* label;
    const char* tool;  // the peer tool that makes the sound archive; "" when it is crafted
    // A reference: each case points at `rar5_bytes`, `rar4_bytes` or a signature vector, all of
    // which outlive `cases`.
    const std::vector<std::uint8_t>& sound;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<std::uint8_t> zeros(64, 0);
  // The first 8 bytes are the RAR 5 signature and the first 7 the RAR 1.5-4 one, so these cases
  // keep only the signature and replace every header after it.
  const std::vector<std::uint8_t> signature5 =
      have_rar ? std::vector<std::uint8_t>(rar5_bytes.begin(), rar5_bytes.begin() + 8) : std::vector<std::uint8_t>();
  const std::vector<std::uint8_t> signature4(rar4_bytes.begin(), rar4_bytes.begin() + 7);
  const std::vector<Damage> cases = {
      {"RAR 5, size beyond the file", "rar", rar5_bytes, 12, {0xFF, 0xFF, 0x7F}},
      {"RAR 5, size of four bytes", "rar", rar5_bytes, 12, {0x80, 0x80, 0x80, 0x01}},
      {"RAR 5, checksum", "rar", rar5_bytes, 8, {0x00, 0x00}},
      {"RAR 5, the signature then zeros", "rar", signature5, 8, zeros},
      {"RAR 1.5-4, size beyond the file", "", rar4_bytes, 12, {0xFF, 0xFF}},
      {"RAR 1.5-4, size below a main header", "", rar4_bytes, 12, {0x07, 0x00}},
      {"RAR 1.5-4, checksum", "", rar4_bytes, 7, {0x00, 0x00}},
      {"RAR 1.5-4, the signature then zeros", "", signature4, 7, zeros},
  };
  const CoreError damaged = CoreError::corrupt("File header damaged");
  for (const auto& d : cases) {
    SCOPED_TRACE(d.label);
    PZ_CASE_REQUIRES_TOOL(d.tool);
    PZ_CASE_REQUIRES_TOOL("unrar");
    auto bytes = d.sound;
    // Zero-pads where the damage runs past the end: the RAR 1.5-4 signature (7 bytes) with 64
    // zeros at 7 becomes 71 bytes, the RAR 5 one 72.
    if (bytes.size() < d.at + d.bytes.size()) bytes.resize(d.at + d.bytes.size());
    // Iterator offsets are signed, hence the cast of `at`.
    std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(d.at));
    const fs::path archive = dir / "damaged.rar";
    test::write_bytes(archive, bytes);
    // Listing fails with the damage error, while `test` succeeds and reports it as the one bad
    // item "(archive header)" with no good entries.
    EXPECT_EQ(error_of(read::list(archive, std::nullopt)), damaged);
    auto report = read::test(archive, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, 0u);
    EXPECT_EQ(report->bad, (std::vector<std::pair<std::string, std::string>>{{"(archive header)", damaged.display()}}));
    const fs::path out = dir / "out";
    EXPECT_EQ(error_of(read::extract(archive, out, {}, Job::create())), damaged);
    // Extraction fails without writing any file to `out`.
    EXPECT_TRUE(test::files_in(out).empty());
    EXPECT_EQ(error_of(read::read_entry(archive, "a.txt", std::nullopt, 100)), damaged);
    // `unrar` is asked too, so each crafted damage is one the peer also rejects at the main
    // header.
    EXPECT_NE(test::run_output("unrar t " + test::sh_quote(archive.string()) + " 2>&1").find("Main archive header is corrupt"),
              std::string::npos);
  }
  // Undamaged, both list their entries.
  test::write_bytes(dir / "sound4.rar", rar4_bytes);
  // The same bytes undamaged list both entries, so the errors above come from the damage alone.
  EXPECT_EQ(read::list(dir / "sound4.rar", std::nullopt)->entries.size(), 2u);
  if (have_rar) EXPECT_FALSE(read::list(rar5, std::nullopt)->entries.empty());
}

// A RAR archive cut into byte pieces (.001, .002, ...), as the split tool
// makes them: every operation reads the whole set, and nothing stays beside
// the pieces.
TEST(ReadRarTest, ArchiveCutIntoNumberedPieces) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  const fs::path whole = rarfx::make_rar(dir / "src", dir / "whole.rar", "-m0");
  fs::create_directory(dir / "set");
  // `split` runs inside set/, reads ../whole.rar and writes 100 KiB pieces whole.rar.001,
  // whole.rar.002, … numbered from 1.
  ASSERT_EQ(test::run("split -b 100k -d -a 3 --numeric-suffixes=1 ../whole.rar whole.rar.", dir / "set"), 0);
  const auto pieces = test::files_in(dir / "set");
  ASSERT_GE(pieces.size(), 3u);
  // Run after every operation: the set folder must hold exactly the pieces, so no joined copy is
  // left beside them.
  auto unchanged = [&] { EXPECT_EQ(test::files_in(dir / "set"), pieces); };

  // Opened by its first piece or a later one, the whole set is read each time.
  for (const char* opened : {"whole.rar.001", "whole.rar.002"}) {
    SCOPED_TRACE(opened);
    const fs::path piece = dir / "set" / opened;
    auto listing = read::list(piece, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->entries.size(), read::list(whole, std::nullopt)->entries.size());
    unchanged();

    auto job = Job::create();
    auto report = read::test(piece, std::nullopt, job);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->bad.empty());
    EXPECT_EQ(report->ok, rarfx::tree_files().size());
    unchanged();

    // The last file lies in the last piece.
    auto big = read::read_entry(piece, "big.bin", std::nullopt, 1 << 20);
    ASSERT_TRUE(big) << big.error().display();
    EXPECT_EQ(std::string(big->begin(), big->end()), rarfx::tree_files().back().content);
    unchanged();

    // A fresh job so `done` and `total` count the extraction alone.
    job = Job::create();
    const fs::path out = dir / "out" / opened;
    auto failures = read::extract(piece, out, {}, job);
    ASSERT_TRUE(failures) << failures.error().display();
    EXPECT_TRUE(failures->empty());
    for (const auto& f : rarfx::tree_files()) EXPECT_EQ(test::read_file(out / f.path), f.content) << f.path;
    EXPECT_EQ(job->done(), job->total());
    unchanged();
  }

  // Cancelled before it starts, extraction ends with `cancelled` and still leaves nothing beside
  // the pieces.
  auto cancelled = Job::create();
  cancelled->cancel();
  auto stopped = read::extract(dir / "set/whole.rar.001", dir / "never", {}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), CoreError::cancelled());
  unchanged();
}

TEST(ReadRarTest, VolumesInBothNamings) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  const fs::path first = rarfx::make_rar(dir / "src", dir / "set.rar", "-v100k");
  const auto parts = rarfx::volumes(dir.path(), "set");
  ASSERT_GE(parts.size(), 3u);

  // The same set renamed to the older naming: set.rar, set.r00, set.r01, ...
  fs::create_directory(dir / "old");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    char suffix[8];
    // Part i from the second on gets "r" and i−1 in two digits: parts[1] becomes set.r00, parts[2]
    // set.r01; for the first part the suffix is not used.
    std::snprintf(suffix, sizeof suffix, "r%02zu", i - 1);
    fs::copy_file(parts[i], dir / "old" / (i == 0 ? std::string("set.rar") : "set." + std::string(suffix)));
  }
  // Headers encrypted: a volume cannot tell its number, its name tells it.
  rarfx::make_rar(dir / "src", dir / "locked.rar", "-v100k -hpsecret");
  const auto locked = rarfx::volumes(dir.path(), "locked");
  ASSERT_GE(locked.size(), 3u);

  // Opened by any volume, the set is read from its first, as unrar reads it.
  struct Case {
    fs::path archive;
    std::optional<std::string> password;
  } cases[] = {
      {first, std::nullopt},         {parts[1], std::nullopt},          {parts.back(), std::nullopt},
      {dir / "old/set.rar", std::nullopt}, {dir / "old/set.r00", std::nullopt}, {dir / "old/set.r01", std::nullopt},
      {locked[1], "secret"},         {locked.back(), "secret"},
  };
  for (const auto& [archive, password] : cases) {
    SCOPED_TRACE(archive.string());
    auto listing = read::list(archive, password);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->entries.size(), rarfx::tree_files().size() + rarfx::tree_folders().size());
    auto report = read::test(archive, password, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->ok, rarfx::tree_files().size());
    EXPECT_TRUE(report->bad.empty());
    auto big = read::read_entry(archive, "big.bin", password, 1 << 20);
    ASSERT_TRUE(big) << big.error().display();
    EXPECT_EQ(std::string(big->begin(), big->end()), rarfx::tree_files().back().content);
  }
  ExtractOptions options;
  // Only the docs folder, extracted starting from the second volume.
  options.only = std::vector<std::string>{"docs"};
  auto failures = read::extract(parts[1], dir / "from-second", options, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  EXPECT_EQ(test::read_file(dir / "from-second/docs/readme.txt"), "read me\n");

  // Archives that are no volumes are read as themselves, whatever their names say.
  fs::create_directory(dir / "solo");
  // Two separate archives with part-like names: opening part2 lists its own single entry and
  // nothing of part1.
  rarfx::make_rar_of(dir / "src", dir / "solo/one.part1.rar", "", {"docs"});
  rarfx::make_rar_of(dir / "src", dir / "solo/one.part2.rar", "", {"empty.bin"});
  auto solo = read::list(dir / "solo/one.part2.rar", std::nullopt);
  ASSERT_TRUE(solo) << solo.error().display();
  // By the order `OlderFormat` uses: name, size, packed 0, not a folder, not encrypted.
  EXPECT_EQ(solo->entries, (std::vector<Entry>{{"empty.bin", 0, 0, false, false}}));

  // The last volume goes missing.
  fs::remove(parts.back());
  // Without the last volume the listing fails outright, while `test` still runs and charges the
  // loss to big.bin, the entry that reaches into it.
  EXPECT_EQ(read::list(first, std::nullopt).error(), CoreError::other("Could not open archive"));
  auto report = read::test(first, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0], std::make_pair(std::string("big.bin"), std::string("Could not open next volume")));
  EXPECT_EQ(read::read_entry(first, "big.bin", std::nullopt, 1 << 20).error().display(),
            "Could not open next volume: big.bin");
}

// Name, data and whether it is a folder; one folder and three files, hence the three good entries
// the test expects.
const std::vector<rarfx::Rar4Entry> kRar4Entries = {
    {"docs", "", true},
    {"docs/readme.txt", "read me\n"},
    {"empty.bin", ""},
    {"名前/ünï 字.txt", "unicode\n"},
};

TEST(ReadRarTest, OlderFormat) {
  TempDir dir;
  const fs::path archive = dir / "old.rar";
  test::write_bytes(archive, rarfx::rar4_archive(kRar4Entries));
  auto listing = read::list(archive, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->entries.size(), kRar4Entries.size());
  for (std::size_t i = 0; i < kRar4Entries.size(); ++i) {
    const auto& want = kRar4Entries[i];
    // Entries come back in the order they were written, each with packed size 0 and unencrypted.
    EXPECT_EQ(listing->entries[i], (Entry{want.name, want.data.size(), 0, want.dir, false}));
  }
  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, 3u);
  EXPECT_TRUE(report->bad.empty());
  // The folder "docs" previews as no bytes, equal to its empty `data`.
  for (const auto& e : kRar4Entries) {
    auto bytes = read::read_entry(archive, e.name, std::nullopt, 100);
    ASSERT_TRUE(bytes) << e.name << ": " << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), e.data);
  }

  // A flipped byte of stored data.
  auto bytes = rarfx::read_bytes(archive);
  const std::string text = "read me";
  *std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) ^= 1;
  test::write_bytes(dir / "flipped.rar", bytes);
  auto flipped = read::test(dir / "flipped.rar", std::nullopt, Job::create());
  ASSERT_TRUE(flipped) << flipped.error().display();
  ASSERT_EQ(flipped->bad.size(), 1u);
  EXPECT_EQ(flipped->bad[0], std::make_pair(std::string("docs/readme.txt"), kCrcError));

  // Volumes in the older naming: old4.rar, old4.r00, old4.r01.
  const std::string big = test::pseudo_random(50'000, 3);
  // The 50,000 pseudo-random bytes of big.bin span the volumes, so a third volume, old4.r01, must
  // exist.
  const fs::path first = rarfx::write_rar4_volumes(dir.path(), "old4", {"a.txt", "alpha\n"}, {"big.bin", big}, 20'000);
  ASSERT_TRUE(fs::exists(dir / "old4.r01"));
  auto set = read::list(first, std::nullopt);
  ASSERT_TRUE(set) << set.error().display();
  // a.txt holds "alpha\n", 6 bytes.
  const std::vector<Entry> want = {{"a.txt", 6, 0, false, false}, {"big.bin", big.size(), 0, false, false}};
  EXPECT_EQ(set->entries, want);
  // A later volume opens the set from its first.
  for (const char* later : {"old4.r00", "old4.r01"}) {
    auto from_later = read::list(dir / later, std::nullopt);
    ASSERT_TRUE(from_later) << later << ": " << from_later.error().display();
    EXPECT_EQ(from_later->entries, want) << later;
  }
  auto set_report = read::test(first, std::nullopt, Job::create());
  ASSERT_TRUE(set_report) << set_report.error().display();
  EXPECT_EQ(set_report->ok, 2u);
  EXPECT_TRUE(set_report->bad.empty()) << set_report->bad.front().second;
  auto whole = read::read_entry(first, "big.bin", std::nullopt, 1 << 20);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(std::string(whole->begin(), whole->end()), big);
  // With the last volume gone the test still succeeds, with big.bin its one failure.
  fs::remove(dir / "old4.r01");
  auto cut_short = read::test(first, std::nullopt, Job::create());
  ASSERT_TRUE(cut_short) << cut_short.error().display();
  ASSERT_EQ(cut_short->bad.size(), 1u);
  EXPECT_EQ(cut_short->bad[0], std::make_pair(std::string("big.bin"), std::string("Could not open next volume")));
}

TEST(ReadRarTest, ArchivePathOutsideAscii) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  const fs::path archive = rarfx::make_rar(dir / "src", dir / "Ärchiv 字.rar", "");
  auto listing = read::list(archive, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_FALSE(listing->entries.empty());
  // Bytes that are not UTF-8 at all.
  const fs::path raw = dir / "raw\xff\xfe.rar";
  fs::copy_file(archive, raw);
  ASSERT_TRUE(read::list(raw, std::nullopt));
  // A missing file is an I/O error, not a damaged archive.
  EXPECT_EQ(read::list(dir / "missing.rar", std::nullopt).error().kind, CoreError::Kind::Io);
}

TEST(ReadRarTest, CancelledTestEndsWithCancelled) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  // The solid kind, cancelled before the test begins.
  const fs::path archive = make_kind(dir, kKinds[1]);
  auto job = Job::create();
  job->cancel();
  EXPECT_EQ(read::test(archive, std::nullopt, job).error(), CoreError::cancelled());

  // Cancelled while the library unpacks one large entry.
  const fs::path large = rarfx::make_large(dir.path());
  auto running = Job::create();
  // The helper's thread cancels once the job has begun; it is joined before the result is checked
  // so the cancel has surely been sent.
  std::thread canceller = rarfx::cancel_once_begun(*running);
  auto result = read::test(large, std::nullopt, running);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
}

}  // namespace
}  // namespace pz
