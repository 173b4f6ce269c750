/*
 * Tests the ZIP writer by writing small trees, either through `zip_format().write` with an `Item`
 * list or straight through `ZipWriter`, then checking the bytes. The checks use peer tools (7zz,
 * unzip, bsdtar, zipinfo) and also read the first local header by hand. `make_tree` and
 * `expect_same_after_7zz` give a source tree and a round-trip comparison. `zip_options` builds
 * `CompressOptions` for a level, Zstandard and a password. `write_direct` drives the writer's
 * calls in order and ends with `finish`. The cases cover compression methods, levels, AES, ZIP64
 * triggers, the large-file header form, cancellation and multi-threaded order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <zstd.h>

#include <ctime>

#include "read.hpp"
#include "test_support.hpp"
#include "write.hpp"
#include "zip/locate.hpp"
#include "zip/writer.hpp"
#include "zip/zip_format.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::run_output;
using test::sh_quote;
using test::TempDir;
using test::write_file;

// A small tree under dir/src: the items in the order the driver's walk gives.
std::vector<Item> make_tree(const TempDir& dir) {
  // The tree mixes a compressible text file, 200000 pseudo-random bytes, an empty file, a name
  // with non-ASCII UTF-8 bytes and an empty subdirectory, so each case exercises several kinds of
  // entry.
  const fs::path src = dir / "src";
  write_file(src / "docs" / "a.txt", std::string(3000, 'a') + "end\n");
  write_file(src / "docs" / "b.bin", test::pseudo_random(200000, 5));
  write_file(src / "docs" / "empty", "");
  write_file(src / "docs" / "h\xC3\xA9llo w\xC3\xB6rld.txt", "unicode name\n");
  fs::create_directories(src / "docs" / "sub");
  std::vector<Item> items;
  // Directories are listed with size 0 and is_dir true; each file's third field is its size as
  // fs::file_size reports it, which the writer treats as the walk's listed size.
  items.push_back({"docs", src / "docs", 0, true});
  for (const char* n : {"a.txt", "b.bin", "empty", "h\xC3\xA9llo w\xC3\xB6rld.txt"})
    items.push_back({std::string("docs/") + n, src / "docs" / n, fs::file_size(src / "docs" / n), false});
  items.push_back({"docs/sub", src / "docs" / "sub", 0, true});
  return items;
}

// Extracts with 7zz into `out` and compares every file with its source.
void expect_same_after_7zz(const fs::path& zip, const std::vector<Item>& items, const fs::path& out,
                           const std::string& password = "") {
  // An empty password adds no switch at all; otherwise -p is joined to the quoted password with no
  // space between them.
  const std::string pw = password.empty() ? "" : " -p" + sh_quote(password);
  ASSERT_EQ(run("7zz x -y" + pw + " -o" + sh_quote(out.string()) + " " + sh_quote(zip.string())), 0);
  // Directories are only checked to exist after extraction; files are compared byte for byte with
  // their source path.
  for (const auto& item : items) {
    if (item.is_dir) {
      EXPECT_TRUE(fs::is_directory(out / item.name)) << item.name;
    } else {
      EXPECT_EQ(test::read_file(out / item.name), test::read_file(item.path)) << item.name;
    }
  }
}

CompressOptions zip_options(std::uint32_t level, bool zstd = false, std::string password = "") {
  CompressOptions o;
  o.format = ArchiveFormat::Zip;
  o.level = level;
  o.zip_zstd = zstd;
  // The password stays an empty optional when none is given, so tests can branch on
  // c.options.password as a bool.
  if (!password.empty()) o.password = password;
  return o;
}

// Mirrors the fixed part of a ZIP local file header; the extra-field length is not kept, so users
// assume it is zero where they need it.
struct LocalHeader {
  std::uint16_t flags, method, time, date;
  std::uint32_t crc, packed, size;
  std::string name;
};

// Reads the header at offset 0, so the archive must open with its first entry's local header.
// Flags sit at 6, method at 8, DOS time and date at 10 and 12, CRC-32 at 14, packed and unpacked
// sizes at 18 and 22, name length at 26, name from 30.
LocalHeader first_local_header(const fs::path& zip) {
  const std::string b = test::read_file(zip);
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  LocalHeader h{zip::le16(p + 6), zip::le16(p + 8), zip::le16(p + 10), zip::le16(p + 12),
                zip::le32(p + 14), zip::le32(p + 18), zip::le32(p + 22),
                std::string(b.data() + 30, zip::le16(p + 26))};
  return h;
}

TEST(ZipWrite, ArchivesPassPeerToolsAndExtractUnchanged) {
  struct Case {
    const char* label;
    CompressOptions options;
    bool unzip_reads;  // unzip knows neither Zstandard nor AES
  } cases[] = {
      {"deflate", zip_options(5), true},
      {"deflate level 0", zip_options(0), true},
      {"zstd level 9", zip_options(9, true), false},
      {"aes deflate", zip_options(5, false, "secret"), false},
      {"aes zstd", zip_options(3, true, "p\xC3\xA4ss word"), false},
  };
  TempDir dir;
  const auto items = make_tree(dir);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    PZ_CASE_REQUIRES_TOOL("7zz");
    PZ_CASE_REQUIRES_TOOL("bsdtar");
    // An empty tool name is passed when unzip is not needed for this case.
    PZ_CASE_REQUIRES_TOOL(c.unzip_reads ? "unzip" : "");
    const fs::path zip = dir / ("out" + std::to_string(n) + ".zip");
    auto job = Job::create();
    ASSERT_TRUE(zip::zip_format().write(test::empty_file(zip), c.options, items, job));
    // make_tree lists docs/sub last, so after a full write the job's progress names that item.
    EXPECT_EQ(job->snapshot().current, "docs/sub");
    const std::string pw = c.options.password ? " -p" + sh_quote(*c.options.password) : "";
    EXPECT_EQ(run("7zz t" + pw + " " + sh_quote(zip.string())), 0);
    if (c.unzip_reads) EXPECT_EQ(run("unzip -t " + sh_quote(zip.string())), 0);
    const std::string listed = run_output("bsdtar -tf " + sh_quote(zip.string()));
    // bsdtar prints directories with a trailing slash; the second check shows the UTF-8 name
    // reaches the central directory unchanged.
    EXPECT_NE(listed.find("docs/sub/"), std::string::npos) << listed;
    EXPECT_NE(listed.find("docs/h\xC3\xA9llo w\xC3\xB6rld.txt"), std::string::npos) << listed;
    expect_same_after_7zz(zip, items, dir / ("x" + std::to_string(n)), c.options.password.value_or(""));
    // A wrong password must make 7zz's test fail; its output is discarded.
    if (c.options.password) EXPECT_NE(run("7zz t -pwrong " + sh_quote(zip.string()) + " > /dev/null 2>&1"), 0);
  }
}

TEST(ZipWrite, HeadersCarrySizesTimeOfWritingAndPermissions) {
  PZ_REQUIRE_TOOL("zipinfo");
  TempDir dir;
  write_file(dir / "old.txt", "old file\n");
  // The file gets an old modification time and both entries get non-default modes, so the checks
  // below can tell the stored time from the file's time and see the modes carried.
  ASSERT_EQ(run("touch -d '2001-02-03 04:05:06' old.txt && chmod 0640 old.txt && mkdir d && chmod 0750 d",
                dir.path()),
            0);
  // gone.txt is never created.
  const std::vector<Item> items = {{"old.txt", dir / "old.txt", 9, false}, {"d", dir / "d", 0, true},
                                   {"gone.txt", dir / "gone.txt", 0, false}};
  // The missing file fails the archive, so list only the first two for writing.
  const fs::path zip = dir / "o.zip";
  ASSERT_TRUE(zip::zip_format().write(test::empty_file(zip), zip_options(5), {items[0], items[1]}, Job::create()));
  const auto h = first_local_header(zip);
  EXPECT_EQ(h.name, "old.txt");
  // Bit 3 of the general-purpose flags marks a trailing data descriptor; it must be clear, so the
  // sizes and CRC in this header are final.
  EXPECT_EQ(h.flags & 0x8, 0);  // no data descriptor: sizes in the local header
  EXPECT_EQ(h.method, 8);
  EXPECT_EQ(h.size, 9u);
  EXPECT_GT(h.packed, 0u);
  EXPECT_NE(h.crc, 0u);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The DOS date keeps years since 1980 in bits 9–15 and the month 1–12 in bits 5–8. Comparing
  // against the current UTC year and month shows the header carries the time of writing, not the
  // old mtime.
  EXPECT_EQ(h.date >> 9, tm.tm_year + 1900 - 1980);
  EXPECT_EQ((h.date >> 5) & 0xF, tm.tm_mon + 1);

  const std::string info = run_output("zipinfo " + sh_quote(zip.string()));
  EXPECT_NE(info.find("-rw-r-----"), std::string::npos) << info;
  EXPECT_NE(info.find("drwxr-x---"), std::string::npos) << info;
  // zipinfo prints "unx" when the central record's host system is Unix, which is what lets the
  // mode bits above be shown.
  EXPECT_NE(info.find(" unx "), std::string::npos) << info;

  // With gone.txt included, the write fails as a whole with an Io error.
  auto missing = zip::zip_format().write(test::empty_file(dir / "m.zip"), zip_options(5), items, Job::create());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreError::Kind::Io);
}

TEST(ZipWrite, LevelZeroIsLevelOneAndNoItemsGiveAnEmptyArchive) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  // 20000 pseudo-random bytes then 60000 'x' give 80000 bytes, matching the listed size on the
  // next line.
  write_file(dir / "t.txt", test::pseudo_random(50000, 1).substr(0, 20000) + std::string(60000, 'x'));
  const std::vector<Item> items = {{"t.txt", dir / "t.txt", 80000, false}};
  for (std::uint32_t level : {0u, 1u, 9u})
    ASSERT_TRUE(zip::zip_format().write(test::empty_file(dir / ("l" + std::to_string(level) + ".zip")), zip_options(level), items,
                                   Job::create()));
  // Level 0 must produce an archive identical in size and packed size to level 1, while level 9
  // packs differently.
  EXPECT_EQ(test::read_file(dir / "l0.zip").size(), test::read_file(dir / "l1.zip").size());
  EXPECT_EQ(first_local_header(dir / "l0.zip").packed, first_local_header(dir / "l1.zip").packed);
  EXPECT_NE(first_local_header(dir / "l9.zip").packed, first_local_header(dir / "l1.zip").packed);

  ASSERT_TRUE(zip::zip_format().write(test::empty_file(dir / "empty.zip"), zip_options(5), {}, Job::create()));
  // 22 bytes is a lone end-of-central-directory record with no comment: no entries and no ZIP64
  // records.
  EXPECT_EQ(test::read_file(dir / "empty.zip").size(), 22u);
  EXPECT_EQ(run("7zz t empty.zip", dir.path()), 0);
}

// A Zstandard frame of `data` at `level`, compressed in one call with its size
// known, as the writer does.
std::string zstd_frame(const std::string& data, int level) {
  // The output buffer is sized by ZSTD_compressBound and then shrunk to the length ZSTD_compress2
  // returns; a one-shot call records the content size in the frame header.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  return out;
}

TEST(ZipWrite, ZstandardLevelFollowsTheClampedLevel) {
  TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 60000; ++i) content += "line " + std::to_string(i * i % 9973) + " of text\n";
  write_file(dir / "t.txt", content);
  const std::vector<Item> items = {{"t.txt", dir / "t.txt", content.size(), false}};
  // Each pair maps the archive level to the Zstandard level expected in the frame: 4 to 5, 9 to
  // 19, and 0 clamped like level 1 to 1.
  for (const auto& [level, zstd] : {std::pair{4u, 5}, {9u, 19}, {0u, 1}}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(zip::zip_format().write(test::empty_file(dir / "z.zip"), zip_options(level, true), items, Job::create()));
    const auto h = first_local_header(dir / "z.zip");
    // 93 is the ZIP method identifier for Zstandard.
    EXPECT_EQ(h.method, 93);
    // The packed data starts at 30 plus the name length, which relies on the writer adding no
    // extra field here.
    const std::string packed = test::read_file(dir / "z.zip").substr(30 + h.name.size(), h.packed);
    EXPECT_EQ(packed, zstd_frame(content, zstd));
    // (Levels 19 and 20 make the same frame for a small input of known size.)
    EXPECT_NE(packed, zstd_frame(content, zstd - 1));
  }
}

TEST(ZipWrite, ManyEntriesAndFilesInPiecesKeepTheirOrderAndPassPeerTools) {
  TempDir dir;
  const fs::path src = dir / "src";
  // Larger than several pieces of work for every method; text and random
  // bytes so that pieces compress unequally and finish out of order.
  std::string big;
  // Grows past 5 MiB: two of every three chunks are 70000 copies of one letter plus the index,
  // every third is 300000 random bytes.
  for (int i = 0; big.size() < (5u << 20); ++i)
    big += i % 3 ? std::string(70000, static_cast<char>('a' + i % 26)) + std::to_string(i) : test::pseudo_random(300000, i);
  write_file(src / "big.bin", big);
  std::vector<Item> items{{"src", src, 0, true}};
  for (int i = 0; i < 60; ++i) {
    // Names run f59 down to f0, so the expected order is the item order rather than an
    // alphabetical one; big.bin is slotted in after the 31st file.
    const std::string name = "f" + std::to_string(59 - i);
    write_file(src / name, i % 2 ? test::pseudo_random(5000 + 977 * i, i) : std::string(100 * i, 'x'));
    items.push_back({"src/" + name, src / name, fs::file_size(src / name), false});
    if (i == 30) items.push_back({"src/big.bin", src / "big.bin", big.size(), false});
  }
  std::string order;
  // The expected bsdtar listing: one name per line, directories with a trailing slash.
  for (const auto& item : items) order += item.name + (item.is_dir ? "/\n" : "\n");
  const struct {
    const char* label;
    CompressOptions options;
    bool unzip_reads;
  } cases[] = {
      {"deflate", zip_options(5), true},
      {"zstd", zip_options(3, true), false},
      {"aes deflate", zip_options(1, false, "secret"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    PZ_CASE_REQUIRES_TOOL("7zz");
    PZ_CASE_REQUIRES_TOOL(c.unzip_reads ? "unzip" : "");
    PZ_CASE_REQUIRES_TOOL(c.options.password ? "" : "bsdtar");
    const fs::path zip = dir / ("p" + std::to_string(n) + ".zip");
    CompressOptions options = c.options;
    // Four threads split the work into pieces that can finish out of order; the listing check
    // below proves the entries still come out in item order.
    options.threads = 4;
    ASSERT_TRUE(zip::zip_format().write(test::empty_file(zip), options, items, Job::create()));
    const std::string pw = options.password ? " -p" + sh_quote(*options.password) : "";
    EXPECT_EQ(run("7zz t" + pw + " " + sh_quote(zip.string()) + " > /dev/null"), 0);
    if (c.unzip_reads) EXPECT_EQ(run("unzip -tq " + sh_quote(zip.string())), 0);
    if (!options.password) EXPECT_EQ(run_output("bsdtar -tf " + sh_quote(zip.string())), order);
    expect_same_after_7zz(zip, items, dir / ("x" + std::to_string(n)), options.password.value_or(""));
    ExtractOptions extract;
    extract.password = options.password;
    const fs::path ours = dir / ("ours" + std::to_string(n));
    auto r = read::extract(zip, ours, extract, Job::create());
    ASSERT_TRUE(r);
    // extract returns the per-entry failures; an empty list means every entry was written.
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(test::read_file(ours / "src/big.bin"), big);
  }
}

TEST(ZipWrite, CancelWhileReadingAFifoStops) {
  TempDir dir;
  write_file(dir / "in/a.txt", "alpha");
  const fs::path fifo = dir / "in/feed";
  // The FIFO is listed with size 0. The write runs inside feed_then_cancel on the same job and
  // must end as cancelled, not as success or an I/O error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Item> items = {{"a.txt", dir / "in/a.txt", 5, false}, {"feed", fifo, 0, false}};
  auto job = Job::create();
  CoreStatus result;
  ASSERT_TRUE(test::feed_then_cancel(fifo, *job, 5000, [&] {
    result = zip::zip_format().write(test::empty_file(dir / "c.zip"), zip_options(5), items, job);
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
}

TEST(ZipWrite, LargeFileFormFollowsTheListedSize) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  write_file(dir / "f", "small content");
  // The flag goes by the size the walk listed, so small files stand in for huge ones.
  for (const auto& [size, large] : {std::pair{0xFFFEFFFFull, false}, {0xFFFF0000ull, true}}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(zip::zip_format().write(test::empty_file(dir / "l.zip"), zip_options(5), {{"f", dir / "f", size, false}}, Job::create()));
    const auto h = first_local_header(dir / "l.zip");
    // In the large form both 32-bit sizes in the local header are 0xFFFFFFFF. The extra field
    // begins with header ID 1 (ZIP64) at offset 31, right after the one-byte name "f".
    EXPECT_EQ(h.packed == 0xFFFFFFFF && h.size == 0xFFFFFFFF, large);
    EXPECT_EQ(test::read_file(dir / "l.zip").substr(30 + 1, 2) == std::string("\x01\x00", 2), large);
    EXPECT_EQ(run("7zz t l.zip > /dev/null", dir.path()), 0);
  }
}

TEST(ZipWrite, CancelledBeforeAnItemStops) {
  TempDir dir;
  const auto items = make_tree(dir);
  auto job = Job::create();
  // The job is cancelled before the write starts, so the write must fail as cancelled.
  job->cancel();
  auto r = zip::zip_format().write(test::empty_file(dir / "c.zip"), zip_options(5), items, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::cancelled());
}

// Writes `entries` through the ZipWriter directly.
void write_direct(const fs::path& path, zip::WriterSettings settings,
                  const std::vector<std::pair<std::string, std::string>>& entries, bool large_file = false) {
  // The writer takes ownership of the file. A name ending in "/" becomes a directory with no data;
  // any other name opens an entry that write_all fills through the writer itself. finish must come
  // after every entry.
  auto file = io::File::create(path);
  ASSERT_TRUE(file);
  zip::ZipWriter w(std::make_unique<io::File>(std::move(*file)), settings);
  for (const auto& [name, data] : entries) {
    zip::EntryOptions o;
    o.large_file = large_file;
    if (name.ends_with("/")) {
      ASSERT_TRUE(w.add_directory(name, o));
      continue;
    }
    ASSERT_TRUE(w.start_file(name, o));
    ASSERT_TRUE(io::write_all(w, data));
  }
  ASSERT_TRUE(w.finish());
}

TEST(ZipWrite, Zip64ByLowThresholdAndLargeFileForm) {
  PZ_REQUIRE_TOOL("7zz");
  PZ_REQUIRE_TOOL("unzip");
  PZ_REQUIRE_TOOL("bsdtar");
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries = {
      {"a.txt", std::string(5000, 'a')}, {"dir/", ""}, {"b.bin", test::pseudo_random(3000, 2)}, {"c.txt", "c"}};
  for (int large = 0; large < 2; ++large) {
    SCOPED_TRACE(large);
    const fs::path zip = dir / ("z" + std::to_string(large) + ".zip");
    // A threshold of 100 forces ZIP64 records on this tiny archive; the second pass also marks
    // every entry with the large-file form.
    write_direct(zip, {.zip64_threshold = 100}, entries, large == 1);
    const std::string b = test::read_file(zip);
    EXPECT_NE(b.find("PK\x06\x06"), std::string::npos);  // ZIP64 end record
    EXPECT_NE(b.find("PK\x06\x07"), std::string::npos);  // and its locator
    EXPECT_EQ(run("7zz t " + sh_quote(zip.string())), 0);
    EXPECT_EQ(run("unzip -t " + sh_quote(zip.string())), 0);
    EXPECT_EQ(run("bsdtar -tf " + sh_quote(zip.string())), 0);
    const fs::path out = dir / ("x" + std::to_string(large));
    ASSERT_EQ(run("7zz x -y -o" + sh_quote(out.string()) + " " + sh_quote(zip.string())), 0);
    for (const auto& [name, data] : entries)
      if (!name.ends_with("/")) EXPECT_EQ(test::read_file(out / name), data) << name;
  }
}

TEST(ZipWrite, Zip64ByEntryCount) {
  PZ_REQUIRE_TOOL("7zz");
  PZ_REQUIRE_TOOL("unzip");
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  // 70000 entries exceed the 16-bit count of the plain end record, so a ZIP64 end record must
  // appear even with default settings.
  for (int i = 0; i < 70000; ++i) entries.push_back({"f" + std::to_string(i), std::to_string(i * 7)});
  const fs::path zip = dir / "many.zip";
  write_direct(zip, {}, entries);
  EXPECT_NE(test::read_file(zip).find("PK\x06\x06"), std::string::npos);
  EXPECT_EQ(run("7zz t many.zip", dir.path()), 0);
  EXPECT_EQ(run("unzip -tq many.zip", dir.path()), 0);
  // The last entry's content confirms entries past the 16-bit count are found.
  EXPECT_EQ(run_output("unzip -p many.zip f69999", dir.path()), std::to_string(69999 * 7));
}

TEST(ZipWrite, DeflateEnginesAndStreamingFallbackAgree) {
  PZ_REQUIRE_TOOL("unzip");
  TempDir dir;
  const std::string big = test::pseudo_random(300000, 3) + std::string(500000, 'z');
  const std::vector<std::pair<std::string, std::string>> entries = {{"big", big}, {"small", "tiny"}, {"e", ""}};
  // The limit of 100000 lies below big's 800000 bytes but above the other two entries, so one
  // archive mixes entries on both sides of the limit.
  const std::pair<const char*, zip::WriterSettings> engines[] = {
      {"zlib", {.deflate = zip::DeflateEngine::Zlib}},
      {"libdeflate", {.deflate = zip::DeflateEngine::Libdeflate}},
      {"libdeflate then zlib", {.deflate = zip::DeflateEngine::Libdeflate, .libdeflate_whole_limit = 100000}},
      // Headers already written out when their sizes are patched in.
      {"small write buffer", {.buffer_capacity = 1000, .deflate = zip::DeflateEngine::Zlib}},
  };
  for (const auto& [label, settings] : engines) {
    SCOPED_TRACE(label);
    write_direct(dir / "d.zip", settings, entries);
    // unzip -t checks every CRC-32, and the piped content must match big byte for byte.
    EXPECT_EQ(run("unzip -t d.zip", dir.path()), 0);
    EXPECT_EQ(run_output("unzip -p d.zip big", dir.path()), big);
  }
}

}  // namespace
}  // namespace pz
