/*
 * Tests tools::repair_zip, which rebuilds entries from their local headers into "<stem>
 * (repaired).zip" and reports the number recovered and one text for each entry lost. Archives made
 * by zip and 7zz, or by the project's own writer, are damaged by shell commands, byte flips or
 * truncation. The output is then checked with 7zz for integrity, names and methods. Other checks
 * cover progress totals, split sets, output naming, cancellation, and the error given when nothing
 * is recoverable. Cases within a test share one folder and rewrite damaged.zip, so the old output
 * is removed before each repair; otherwise a stale file could pass the checks.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "test_support.hpp"
#include "pz/tools.hpp"
#include "write.hpp"
#include "zip/zip_format.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::run_output;
using test::TempDir;
using test::write_file;

// The lost text for an entry whose sizes sit in a data descriptor. It carries no entry name, so
// repeated losses compare as equal strings.
const std::string kDescriptor =
    "unsupported Zip archive: The file length is not available in the local header";
const std::string kNeedPassword = "unsupported Zip archive: Password required to decrypt file";

// Three files and a folder under dir/src, and zip archives of them made by peer tools.
void make_sources(const TempDir& dir) {
  // Contents differ per file, and c.bin is pseudo-random, so a swapped or damaged entry cannot
  // pass the comparisons.
  write_file(dir / "src" / "a.txt", std::string(4000, 'a'));
  write_file(dir / "src" / "b.txt", "bbbbbbbbbb\n");
  write_file(dir / "src" / "c.bin", test::pseudo_random(3000, 6));
  // stored.zip (-0) keeps b.txt's bytes literally, so offset_of can find them. descriptor.zip is
  // written through a pipe so zip uses data descriptors. The two encrypted archives hold only
  // a.txt and b.txt.
  ASSERT_EQ(run("zip -q -X -r plain.zip src && zip -q -X -0 -r stored.zip src/a.txt src/b.txt src/c.bin && "
                "zip -q -X -r - src | cat > descriptor.zip && "
                "7zz a -tzip -bd -psecret -mem=ZipCrypto zipcrypto.zip src/a.txt src/b.txt > /dev/null && "
                "7zz a -tzip -bd -psecret -mem=AES256 aes.zip src/a.txt src/b.txt > /dev/null",
                dir.path()),
            0);
}

// Offset of the first occurrence of `what` in the file.
std::size_t offset_of(const fs::path& p, const std::string& what) { return test::read_file(p).find(what); }

// XOR with 0x20 changes one bit, so the byte always differs; flipping twice restores it.
void flip_byte(const fs::path& p, std::size_t at) {
  std::string b = test::read_file(p);
  b[at] ^= 0x20;
  write_file(p, b);
}

// recovered and lost are what the report must hold; lost is in the order the entries were met.
struct Case {
  const char* label;
  std::string prepare;  // shell commands in the folder, making damaged.zip
  std::optional<std::string> password;
  std::uint64_t recovered;
  std::vector<std::string> lost;
  std::vector<std::string> names;  // as 7zz lists the output, sorted
};

TEST(ZipRepair, SalvagesWhatReads) {
  PZ_REQUIRE_TOOL("zip");
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  make_sources(dir);
  // zip -r stores the folder first: src/, src/a.txt, src/b.txt, src/c.bin.
  const std::size_t cd = offset_of(dir / "plain.zip", "PK\x01\x02");
  // damaged.zip is a byte copy of stored.zip in that case, so this offset holds there too.
  const std::size_t b_data = offset_of(dir / "stored.zip", "bbbbbbbbbb");
  const std::vector<std::string> all = {"src", "src/a.txt", "src/b.txt", "src/c.bin"};
  // Worked counts: "data descriptors" loses descriptor.zip's three files but recovers its folder
  // entry plus stored.zip's three files, giving 4. "duplicate names dropped" gives 4 rather than
  // 8. "header cut off at the end" appends a signature with only two more bytes, which yields the
  // read error.
  const std::vector<Case> cases = {
      {"sound", "cp plain.zip damaged.zip", {}, 4, {}, all},
      {"central directory cut off", "head -c " + std::to_string(cd + 10) + " plain.zip > damaged.zip", {}, 4, {}, all},
      {"flipped data byte", "cp stored.zip damaged.zip", {}, 2, {"src/b.txt: Invalid checksum"},
       {"src/a.txt", "src/c.bin"}},
            // The streamed folder entry needs no descriptor and is salvaged.
      {"data descriptors", "cat descriptor.zip stored.zip > damaged.zip", {}, 4,
       {kDescriptor, kDescriptor, kDescriptor}, all},
      {"encrypted without password", "cat zipcrypto.zip aes.zip plain.zip > damaged.zip", {}, 4,
       {kNeedPassword, kNeedPassword, kNeedPassword, kNeedPassword}, all},
      {"encrypted with password", "cat zipcrypto.zip aes.zip > damaged.zip", "secret", 2, {},
       {"src/a.txt", "src/b.txt"}},
      {"duplicate names dropped", "cat plain.zip plain.zip > damaged.zip", {}, 4, {}, all},
      {"header cut off at the end", "cp plain.zip damaged.zip && printf 'PK\\003\\004\\024\\000' >> damaged.zip", {}, 4,
       {"i/o error: failed to fill whole buffer"}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(run(c.prepare, dir.path()), 0);
    // The flip comes after prepare, because prepare has just rewritten damaged.zip with an intact
    // copy.
    if (std::string(c.label) == "flipped data byte") flip_byte(dir / "damaged.zip", b_data + 3);
    const fs::path out = dir / "damaged (repaired).zip";
    fs::remove(out);
    auto job = Job::create();
    auto report = tools::repair_zip(dir / "damaged.zip", c.password, job);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->output, out);
    EXPECT_EQ(report->recovered, c.recovered);
    EXPECT_EQ(report->lost, c.lost);
    // The job's total is the input's byte size, whatever was recovered.
    EXPECT_EQ(job->total(), fs::file_size(dir / "damaged.zip"));
    const std::string pw = c.password ? " -p" + *c.password : "";
    const std::string q = test::sh_quote(out.string());
    // The && means a failed integrity test leaves the listing empty, so the name comparison fails
    // as well.
    const std::string listing =
        run_output("7zz t" + pw + " " + q + " > /dev/null && 7zz l -slt" + pw + " " + q + " | grep -E '^(Path|Method) = '");
    std::set<std::string> names, methods;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Path = ")) names.insert(line.substr(7));
      if (line.starts_with("Method = ")) methods.insert(line.substr(9));
    }
    // 7zz -slt also prints a Path line for the archive itself.
    names.erase(out.string());  // the archive itself
    EXPECT_EQ(names, std::set<std::string>(c.names.begin(), c.names.end())) << listing;
    // Recovered files are written as Deflate, with AES-256 when a password is given. A folder
    // entry adds Store. Every case except two keeps "src".
    std::set<std::string> want_methods = {c.password ? "AES-256 Deflate" : "Deflate"};
    if (names.contains("src")) want_methods.insert("Store");
    EXPECT_EQ(methods, want_methods) << listing;
  }
}

// Covers both Deflate and Zstandard, each with and without a password, in entries written by the
// project's own writer.
TEST(ZipRepair, OwnArchivesStaySalvageable) {
  TempDir dir;
  make_sources(dir);
  const std::vector<Item> items = {{"src", dir / "src", 0, true},
                                   {"src/a.txt", dir / "src" / "a.txt", 4000, false},
                                   {"src/c.bin", dir / "src" / "c.bin", 3000, false}};
  for (const bool zstd : {false, true}) {
    // An empty string means no password; o.password stays empty and is passed on unchanged.
    for (const std::string pw : {"", "secret"}) {
      SCOPED_TRACE(std::string(zstd ? "zstd" : "deflate") + " " + pw);
      CompressOptions o;
      o.zip_zstd = zstd;
      if (!pw.empty()) o.password = pw;
      ASSERT_TRUE(zip::zip_format().write(test::empty_file(dir / "own.zip"), o, items, Job::create()));
      // Keep only the entries: the central directory is gone.
      std::string b = test::read_file(dir / "own.zip");
      // If no central header were found, find would give npos and the whole file would be kept.
      write_file(dir / "own.zip", b.substr(0, b.find("PK\x01\x02")));
      auto report = tools::repair_zip(dir / "own.zip", o.password, Job::create());
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ(report->recovered, 3u);
      EXPECT_TRUE(report->lost.empty());
    }
  }
}

TEST(ZipRepair, WrongPasswordIsListedPerEntry) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  make_sources(dir);
  ASSERT_EQ(run("cat aes.zip plain.zip > damaged.zip", dir.path()), 0);
  auto report = tools::repair_zip(dir / "damaged.zip", std::string("wrong"), Job::create());
  ASSERT_TRUE(report);
  // aes.zip's two entries are lost with the same unnamed text. plain.zip's four entries are still
  // recovered, so one bad password does not stop the repair.
  EXPECT_EQ(report->lost, (std::vector<std::string>{"provided password is incorrect", "provided password is incorrect"}));
  EXPECT_EQ(report->recovered, 4u);
}

TEST(ZipRepair, NothingRecoverableLeavesNoOutput) {
  TempDir dir;
  // The length 10 is given because the literal holds a NUL byte, which would otherwise end the
  // string early.
  const std::pair<const char*, std::string> inputs[] = {
      {"noise.zip", test::pseudo_random(5000, 2)},
      {"tiny", "PK\x03"},
      {"cut header.zip", std::string("junkPK\x03\x04\x14\x00", 10)},
  };
  for (const auto& [name, content] : inputs) {
    SCOPED_TRACE(name);
    write_file(dir / name, content);
    auto job = Job::create();
    auto r = tools::repair_zip(dir / name, std::nullopt, job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::corrupt("No files could be recovered"));
    EXPECT_EQ(r.error().display(), "The archive is damaged: No files could be recovered");
    // Worked example: for "tiny", rfind finds no ".zip" and returns npos, so the whole name stays
    // and the checked file is "tiny (repaired).zip".
    EXPECT_FALSE(fs::exists(dir / (std::string(name).substr(0, std::string(name).rfind(".zip")) + " (repaired).zip")));
  }
  auto missing = tools::repair_zip(dir / "missing.zip", std::nullopt, Job::create());
  ASSERT_FALSE(missing);
  // A missing input is reported as an I/O error, not as a damaged archive.
  EXPECT_EQ(missing.error().kind, CoreError::Kind::Io);
}

// A split set is repaired whole, as 7zz extracts it, whichever part is
// opened, and the output is named after the set, as for the whole archive.
TEST(ZipRepair, SplitSetIsReadWhole) {
  PZ_REQUIRE_TOOL("7zz");
  struct SplitCase {
    const char* label;
    const char* opened;
    std::size_t flip_at;  // a byte of the joined set flipped, or 0
  };
  // 150 KiB into the joined set lies past the first part. The flip is then made in s.zip.002.
  const SplitCase cases[] = {
      {"opened at its first part", "s.zip.001", 0},
      {"opened at a later part", "s.zip.002", 0},
      {"damage in a later part", "s.zip.001", 150 * 1024},
  };
  const std::vector<std::string> all = {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Five pseudo-random 50000-byte files, stored (-mx0) in 100k volumes, fill three parts; the
    // next assertion checks this.
    for (std::size_t i = 0; i < all.size(); ++i) write_file(dir / all[i], test::pseudo_random(50000, 20 + i));
    ASSERT_EQ(run("7zz a -tzip -mx0 -v100k s.zip f1.bin f2.bin f3.bin f4.bin f5.bin > /dev/null", dir.path()), 0);
    ASSERT_TRUE(fs::exists(dir / "s.zip.003"));
    if (c.flip_at) {
      const fs::path part = dir / "s.zip.002";
      ASSERT_GT(c.flip_at, fs::file_size(dir / "s.zip.001"));
      // Converts the offset in the joined set to an offset within the second part.
      flip_byte(part, c.flip_at - fs::file_size(dir / "s.zip.001"));
    }
    const std::uint64_t set_size =
        fs::file_size(dir / "s.zip.001") + fs::file_size(dir / "s.zip.002") + fs::file_size(dir / "s.zip.003");

    auto job = Job::create();
    auto report = tools::repair_zip(dir / c.opened, std::nullopt, job);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->output, dir / "s (repaired).zip");
    // The total covers all parts, even when the repair is started from a later part.
    EXPECT_EQ(job->total(), set_size);

    // What 7zz extracts from the set is what the repair keeps.
    ASSERT_EQ(run("mkdir peer && cd peer && 7zz x -y ../s.zip.001 > /dev/null 2>&1; true", dir.path()), 0);
    ASSERT_EQ(run("mkdir ours && cd ours && 7zz x -y '../s (repaired).zip' > /dev/null", dir.path()), 0);
    std::vector<std::string> kept;
    for (const auto& name : all) {
      if (!fs::exists(dir / "ours" / name)) continue;
      kept.push_back(name);
      EXPECT_EQ(test::read_file(dir / "ours" / name), test::read_file(dir / name)) << name;
    }
    EXPECT_EQ(report->recovered, kept.size());
    if (!c.flip_at) {
      EXPECT_EQ(kept, all);
      EXPECT_TRUE(report->lost.empty());
    } else {
      ASSERT_EQ(report->lost.size(), 1u);
      EXPECT_EQ(kept.size(), all.size() - 1);
      // The lost text has the form "name: Invalid checksum". The name before the colon tells which
      // file must be missing from our output.
      const std::string lost_name = report->lost[0].substr(0, report->lost[0].find(':'));
      EXPECT_EQ(report->lost[0], lost_name + ": Invalid checksum");
      EXPECT_FALSE(fs::exists(dir / "ours" / lost_name));
      // 7zz finds the same entry damaged.
      EXPECT_NE(run_output("7zz t s.zip.001 2>&1", dir.path()).find(lost_name), std::string::npos);
    }
    // Every file the repair kept was also extracted intact by 7zz.
    for (const auto& name : kept) EXPECT_EQ(test::read_file(dir / "peer" / name), test::read_file(dir / name)) << name;
  }
}

TEST(ZipRepair, OutputNamesProgressAndCancellation) {
  PZ_REQUIRE_TOOL("zip");
  TempDir dir;
  make_sources(dir);
  // Only a final ".zip" is replaced. "archive.tar.zip" keeps ".tar", and a name with no extension,
  // or one that only begins with a dot, gets the suffix appended whole.
  const std::pair<const char*, const char*> names[] = {
      {"data.zip", "data (repaired).zip"},
      {"archive.tar.zip", "archive.tar (repaired).zip"},
      {"noext", "noext (repaired).zip"},
      {".hidden", ".hidden (repaired).zip"},
  };
  for (const auto& [in, out] : names) {
    // copy_file fails on an existing target, so each input name must be distinct.
    fs::copy_file(dir / "plain.zip", dir / in);
    auto job = Job::create();
    auto r = tools::repair_zip(dir / in, std::nullopt, job);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(r->output, dir / out);
    EXPECT_TRUE(fs::exists(dir / out)) << out;
    // done holds the offset of the last local header read.
    EXPECT_EQ(job->done(), test::read_file(dir / "plain.zip").rfind("PK\x03\x04"));
    EXPECT_LE(job->done(), job->total());
    // current holds the last entry's name. zipinfo -1 lists one name per line, and tail takes the
    // last.
    EXPECT_EQ(job->snapshot().current + "\n", run_output("zipinfo -1 plain.zip | tail -n 1", dir.path()));
  }

  // Removing the earlier output ensures the file checked below was made by the cancelled run.
  fs::remove(dir / "data (repaired).zip");
  auto job = Job::create();
  // The job is cancelled before the repair starts, so it must end with the cancelled error.
  job->cancel();
  auto r = tools::repair_zip(dir / "data.zip", std::nullopt, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::cancelled());
  EXPECT_EQ(run("7zz t 'data (repaired).zip' > /dev/null", dir.path()), 0);  // closed, empty
}

}  // namespace
}  // namespace pz
