// The 7z writer, checked by 7-Zip: every level, entry records, solid-block
// limits, empty entries, chunked LZMA2 on several threads, cancellation and
// progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <time.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "read.hpp"
#include "sevenz/lzma2_settings.hpp"
#include "sevenz/write_path.hpp"
#include "sevenz/writer.hpp"
#include "test_support.hpp"
#include "write.hpp"
#include "write/driver.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::sh_quote;
using test::TempDir;
using test::write_file;

using Fields = std::map<std::string, std::string>;

// `7zz l -slt`: the archive's own fields, then one map per entry in order.
struct SevenZListing {
  Fields archive;
  std::vector<Fields> entries;
};

SevenZListing list_with_7zz(const fs::path& archive, const std::string& password = "") {
  const std::string out = test::run_output("TZ=UTC 7zz l -slt -p" + sh_quote(password) + " " +
                                           sh_quote(archive.string()) + " 2>&1");
  SevenZListing listing;
  Fields* current = nullptr;
  bool in_archive = false;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line == "--") {
      in_archive = true;
      current = &listing.archive;
    } else if (line == "----------") {
      in_archive = false;
      current = nullptr;
    } else if (line.empty()) {
      if (!in_archive) current = nullptr;
    } else if (const auto eq = line.find(" = "); eq != std::string::npos) {
      if (!current) current = &listing.entries.emplace_back();
      (*current)[line.substr(0, eq)] = line.substr(eq + 3);
    } else if (const auto bare = line.find(" ="); bare != std::string::npos && bare + 2 == line.size()) {
      if (!current) current = &listing.entries.emplace_back();
      (*current)[line.substr(0, bare)] = "";
    }
  }
  return listing;
}

std::vector<std::string> paths_of(const SevenZListing& l) {
  std::vector<std::string> paths;
  for (const auto& e : l.entries) paths.push_back(e.at("Path"));
  return paths;
}

// `7zz t` passes and `7zz x` gives back `source` (under its own name) unchanged.
void expect_sevenzip_extracts(const fs::path& archive, const fs::path& source, const std::string& what,
                              const std::string& password = "") {
  const std::string pw = " -p" + sh_quote(password);
  EXPECT_EQ(run("7zz t" + pw + " " + sh_quote(archive.string())), 0) << what;
  const fs::path out = archive.parent_path() / ("x-" + archive.filename().string());
  ASSERT_EQ(run("7zz x -y" + pw + " -o" + sh_quote(out.string()) + " " + sh_quote(archive.string())), 0) << what;
  EXPECT_EQ(run("diff -r " + sh_quote(source.string()) + " " + sh_quote((out / source.filename()).string())), 0)
      << what;
  fs::remove_all(out);
}

// Whether 7-Zip lists the entries without the password.
bool sevenzip_lists_without_password(const fs::path& archive) {
  return run("7zz l -pnot-the-password " + sh_quote(archive.string())) == 0;
}

// Nested and empty folders, an empty file, names outside Latin-1, text and
// incompressible data.
void make_tree(const fs::path& root) {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i % 1013) + " of the tree\n";
  write_file(root / "tree/readme.txt", text.substr(0, 3000));
  write_file(root / "tree/empty.bin", "");
  write_file(root / "tree/sub/random.bin", test::pseudo_random(20000, 3));
  write_file(root / "tree/sub/deeper/text.txt", text);
  write_file(root / "tree/sub/Ünïcødé.txt", "text");
  write_file(root / "tree/日本語/名前 😀.txt", "names outside Latin-1");
  fs::create_directories(root / "tree/empty-folder");
}

// Text that LZMA compresses quickly, different for each seed.
std::string text_like(std::size_t n, std::uint32_t seed) {
  std::string out;
  for (std::uint32_t i = 0; out.size() < n; ++i) out += "line " + std::to_string((i * seed) % 7919) + " of text\n";
  out.resize(n);
  return out;
}

CoreResult<fs::path> compress_7z(const std::vector<fs::path>& in, const fs::path& out, std::uint32_t level = 5,
                       std::optional<std::uint32_t> solid_block_mb = {}, const JobRef& job = Job::create(),
                       std::uint32_t threads = 2, std::optional<std::string> password = {},
                       bool encrypt_names = false) {
  CompressOptions o;
  o.format = ArchiveFormat::SevenZ;
  o.level = level;
  o.threads = threads;
  o.password = std::move(password);
  o.encrypt_names = encrypt_names;
  o.solid_block_mb = solid_block_mb;
  return write::compress(in, out, o, job);
}

// The LZMA2 chunks of the archive's first block, which starts right behind
// the signature header.
struct Lzma2Chunks {
  int dictionary_resets = 0;  // one per independent chunk of the writer
  std::size_t stored = 0;     // bytes in stored chunks
};

Lzma2Chunks lzma2_chunks_of_first_block(const fs::path& archive) {
  const std::string bytes = test::read_file(archive);
  Lzma2Chunks chunks;
  for (std::size_t at = 32; at < bytes.size();) {
    const auto control = static_cast<std::uint8_t>(bytes[at]);
    if (control == 0x00) return chunks;
    if (control == 0x01 || control >= 0xE0) ++chunks.dictionary_resets;
    if (control == 0x01 || control == 0x02) {
      if (at + 3 > bytes.size()) break;
      const std::size_t size = ((static_cast<std::uint8_t>(bytes[at + 1]) << 8) | static_cast<std::uint8_t>(bytes[at + 2])) + 1;
      chunks.stored += size;
      at += 3 + size;
    } else if (control >= 0x80) {
      if (at + 5 > bytes.size()) break;
      const std::size_t packed = ((static_cast<std::uint8_t>(bytes[at + 3]) << 8) | static_cast<std::uint8_t>(bytes[at + 4])) + 1;
      at += 5 + (control >= 0xC0 ? 1 : 0) + packed;
    } else {
      break;
    }
  }
  ADD_FAILURE() << "no LZMA2 end marker";
  return {-1, 0};
}

int dictionary_resets_of_first_block(const fs::path& archive) {
  return lzma2_chunks_of_first_block(archive).dictionary_resets;
}

// The writer itself over a new file, with chunks of `chunk` bytes on `threads` threads.
std::unique_ptr<sevenz::SevenZWriter> open_writer(const fs::path& path, std::uint32_t level, std::uint32_t threads,
                                                  std::size_t chunk, std::uint32_t dictionary = 0,
                                                  JobRef job = nullptr) {
  sevenz::CoderSettings settings{.lzma = sevenz::lzma2_options(sevenz::lzma2_row(level)), .threads = threads,
                                 .chunk_size = chunk, .job = std::move(job)};
  if (dictionary) settings.lzma.dict_size = dictionary;
  auto file = io::File::create(path);
  if (!file) return nullptr;
  auto writer = sevenz::SevenZWriter::create(std::make_unique<io::File>(std::move(*file)), settings);
  return writer ? std::move(*writer) : nullptr;
}

TEST(SevenZWrite, EveryLevelPassesSevenZipAndExtractsUnchanged) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  make_tree(t.path());
  for (std::uint32_t level = 1; level <= 9; ++level) {
    const std::string what = "level " + std::to_string(level);
    const fs::path archive = t / ("l" + std::to_string(level) + ".7z");
    auto ok = compress_7z({t / "tree"}, archive, level);
    ASSERT_TRUE(ok) << what << ": " << ok.error().display();
    expect_sevenzip_extracts(archive, t / "tree", what);
    EXPECT_EQ(dictionary_resets_of_first_block(archive), 1) << what;
    const auto listing = list_with_7zz(archive);
    EXPECT_EQ(listing.archive.at("Blocks"), "1") << what;
    // 7-Zip shows a dictionary that is a power of two by its exponent.
    const std::uint32_t dictionary = sevenz::lzma2_row(level).dictionary;
    EXPECT_EQ(listing.archive.at("Method"), "LZMA2:" + std::to_string(std::countr_zero(dictionary))) << what;
  }
  EXPECT_TRUE(fs::is_directory(t / "tree/empty-folder"));
}

TEST(SevenZWrite, FoldersComeFirstAndRecordsCarryTimesAndAttributes) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  make_tree(t.path());
  write_file(t / "loose.txt", "read only");
  ::chmod((t / "loose.txt").c_str(), 0444);
  const timespec times[2] = {{981173106, 123456700}, {981173106, 123456700}};  // 2001-02-03 04:05:06.1234567
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "loose.txt").c_str(), times, 0), 0);
  ::chmod((t / "tree/sub").c_str(), 0750);

  ASSERT_TRUE(compress_7z({t / "tree", t / "loose.txt"}, t / "a.7z"));
  const auto listing = list_with_7zz(t / "a.7z");
  const std::vector<std::string> expected = {
      "tree", "tree/empty-folder", "tree/sub", "tree/sub/deeper", "tree/日本語",
      "tree/empty.bin", "tree/readme.txt", "tree/sub/deeper/text.txt", "tree/sub/random.bin",
      "tree/sub/Ünïcødé.txt", "tree/日本語/名前 😀.txt", "loose.txt"};
  EXPECT_EQ(paths_of(listing), expected);

  std::map<std::string, Fields> by_path;
  for (const auto& e : listing.entries) by_path[e.at("Path")] = e;
  EXPECT_EQ(by_path["tree/sub"].at("Attributes"), "DA drwxr-x---");
  EXPECT_EQ(by_path["tree/empty-folder"].at("Attributes"), "DA drwxr-xr-x");
  EXPECT_EQ(by_path["tree/readme.txt"].at("Attributes"), "A -rw-r--r--");
  EXPECT_EQ(by_path["tree/empty.bin"].at("Size"), "0");
  EXPECT_EQ(by_path["tree/empty.bin"].at("Attributes"), "A -rw-r--r--");
  const Fields& loose = by_path["loose.txt"];
  EXPECT_EQ(loose.at("Attributes"), "RA -r--r--r--");
  EXPECT_EQ(loose.at("Modified"), "2001-02-03 04:05:06.1234567");
  EXPECT_EQ(loose.at("Accessed"), "2001-02-03 04:05:06.1234567");
  // The file system here reports creation times: they are stored.
  struct statx stx{};
  ASSERT_EQ(::statx(AT_FDCWD, (t / "loose.txt").c_str(), 0, STATX_BTIME, &stx), 0);
  if (stx.stx_mask & STATX_BTIME) {
    EXPECT_FALSE(loose.at("Created").empty());
  }
  EXPECT_EQ(loose.at("Size"), "9");
  EXPECT_EQ(loose.at("CRC"), "1EAF9877");
}

TEST(SevenZWrite, SolidBlocksFollowTheLimit) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  const std::size_t KiB = 1024;
  write_file(t / "s/a", text_like(600 * KiB, 1));
  write_file(t / "s/b", text_like(600 * KiB, 2));
  write_file(t / "s/c", text_like(600 * KiB, 3));
  write_file(t / "s/d", "");
  write_file(t / "s/e", text_like(1500 * KiB, 4));
  write_file(t / "s/f", "small");
  const struct {
    std::uint32_t solid_mb;
    const char* blocks;
    std::vector<std::string> block_of;  // per file a, b, c, e, f
  } cases[] = {
      // 1 MiB: each 600 KiB file alone; the empty d joins c's block without a
      // stream; e (1500 KiB) alone, so f begins a block of its own.
      {0, "5", {"0", "1", "2", "3", "4"}},
      // 2 MiB: a+b+c = 1800 KiB; e would bring it to 3300 KiB; e+f.
      {2, "2", {"0", "0", "0", "1", "1"}},
      {100, "1", {"0", "0", "0", "0", "0"}},
  };
  for (const auto& c : cases) {
    const fs::path archive = t / ("s" + std::to_string(c.solid_mb) + ".7z");
    ASSERT_TRUE(compress_7z({t / "s"}, archive, 1, c.solid_mb));
    expect_sevenzip_extracts(archive, t / "s", "solid " + std::to_string(c.solid_mb));
    const auto listing = list_with_7zz(archive);
    EXPECT_EQ(listing.archive.at("Blocks"), c.blocks) << c.solid_mb;
    ASSERT_EQ(listing.entries.size(), 7u);
    const std::size_t with_data[] = {1, 2, 3, 5, 6};
    for (std::size_t i = 0; i < 5; ++i)
      EXPECT_EQ(listing.entries[with_data[i]].at("Block"), c.block_of[i]) << c.solid_mb << " " << i;
  }
}

TEST(SevenZWrite, ArchivesWithoutDataOrWithoutItems) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  // No items at all.
  CompressOptions o;
  o.format = ArchiveFormat::SevenZ;
  ASSERT_TRUE(write::write_archive(test::empty_file(t / "none.7z"), o, {}, Job::create()));
  EXPECT_EQ(run("7zz t none.7z", t.path()), 0);
  EXPECT_TRUE(list_with_7zz(t / "none.7z").entries.empty());

  // An empty folder alone; empty files alone (no block is written for them).
  fs::create_directories(t / "only-folder");
  write_file(t / "empties/one", "");
  write_file(t / "empties/two", "");
  for (const char* name : {"only-folder", "empties"}) {
    const fs::path archive = t / (std::string(name) + ".7z");
    ASSERT_TRUE(compress_7z({t / name}, archive));
    expect_sevenzip_extracts(archive, t / name, name);
    const auto listing = list_with_7zz(archive);
    EXPECT_EQ(listing.archive.count("Blocks") ? listing.archive.at("Blocks") : "0", "0") << name;
  }
  EXPECT_EQ(paths_of(list_with_7zz(t / "empties.7z")), (std::vector<std::string>{"empties", "empties/one", "empties/two"}));
}

// The writer itself with tiny chunks, so that several threads share blocks
// without large inputs: blocks of several chunks, of exactly one chunk and
// smaller than a chunk follow each other while earlier ones still compress;
// with and without encryption.
TEST(SevenZWrite, ChunkedBlocksOnSeveralThreads) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  constexpr std::size_t kChunk = 256 * 1024;
  write_file(t / "c/text.txt", text_like(1500000, 5));
  write_file(t / "c/noise.bin", test::pseudo_random(300000, 9));
  write_file(t / "c/tiny.txt", "tiny");
  write_file(t / "c/exact.bin", test::pseudo_random(kChunk, 5));
  write_file(t / "c/second/more.txt", text_like(900000, 7));
  write_file(t / "c/second/two-chunks.txt", text_like(2 * kChunk, 8));
  const auto item = [&](const std::string& name) { return Item{name, t / name, 0, false}; };
  const std::vector<std::vector<Item>> blocks = {
      {item("c/text.txt"), item("c/noise.bin"), item("c/tiny.txt")},
      {item("c/exact.bin")},
      {item("c/tiny.txt")},
      {item("c/second/two-chunks.txt")},
      {item("c/second/more.txt")},
  };
  for (const std::string password : {"", "secret"}) {
    const fs::path archive = t / (password.empty() ? "plain.7z" : "encrypted.7z");
    const auto job = Job::create();
    auto writer = open_writer(archive, 1, 4, kChunk, 64 * 1024, job);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->set_password(password));
    writer->set_header_encryption(true);
    writer->add_entry(sevenz::make_entry_record(t / "c", "c"));
    writer->add_entry(sevenz::make_entry_record(t / "c/second", "c/second"));
    for (const auto& items : blocks) {
      std::vector<const Item*> block;
      for (const auto& i : items) block.push_back(&i);
      ASSERT_TRUE(write::write_sevenz_entries(job, block, *writer));
    }
    ASSERT_TRUE(writer->finish());
    writer.reset();

    // tiny.txt is stored twice under one name; 7-Zip extracts the second
    // over the first, which is the same.
    expect_sevenzip_extracts(archive, t / "c", archive.filename(), password);
    EXPECT_EQ(list_with_7zz(archive, password).archive.at("Blocks"), "5");
    EXPECT_EQ(sevenzip_lists_without_password(archive), password.empty());
    EXPECT_EQ(job->done(), 1500000 + 300000 + 4 + kChunk + 4 + 2 * kChunk + 900000);
  }
}

// Incompressible runs inside chunks are stored as they are, the rest is
// compressed, and both 7-Zip and our reader give the input back. Chunks of
// 16 slices of 64 KiB:
//   0: random (slices 0-3) | text | random that repeats the first (so both
//      are compressed) | random, 2 slices (too short to store) | text |
//      random (slices 12-15, stored at the chunk's end...
//   1: ...and on into this chunk) | text | random (slices 3-7, stored; a
//      fresh encoder after them) | text | random (slices 11-15, stored...
//   2: ...and both slices of this chunk, stored from its start).
TEST(SevenZWrite, IncompressibleRunsAreStoredAndReadBack) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  constexpr std::size_t S = 64 * 1024;
  const std::string first = test::pseudo_random(4 * S + 1000, 1);
  const std::string mixed = first + text_like(2 * S - 1000, 3) + first.substr(0, 3 * S) +
                            test::pseudo_random(2 * S, 2) + text_like(S, 5) + test::pseudo_random(4 * S + 5000, 3) +
                            text_like(3 * S - 5000, 7) + test::pseudo_random(5 * S + 1000, 4) +
                            text_like(3 * S - 1000, 9) + test::pseudo_random(7 * S, 5);
  ASSERT_EQ(mixed.size(), 34 * S);
  write_file(t / "m/mixed.bin", mixed);
  write_file(t / "m/exact.bin", test::pseudo_random(3 * S, 6));
  const std::vector<Item> files = {{"m/mixed.bin", t / "m/mixed.bin", 0, false},
                                   {"m/exact.bin", t / "m/exact.bin", 0, false}};

  const fs::path archive = t / "m.7z";
  const auto job = Job::create();
  auto writer = open_writer(archive, 1, 3, 16 * S, 0, job);
  ASSERT_TRUE(writer);
  writer->add_entry(sevenz::make_entry_record(t / "m", "m"));
  for (const Item& f : files) {
    const Item* block[] = {&f};
    ASSERT_TRUE(write::write_sevenz_entries(job, block, *writer));
  }
  ASSERT_TRUE(writer->finish());
  writer.reset();
  EXPECT_EQ(job->done(), mixed.size() + 3 * S);

  expect_sevenzip_extracts(archive, t / "m", "mixed");
  for (const Item& f : files) {
    auto bytes = read::read_entry(archive, f.name, std::nullopt, 1 << 30);
    ASSERT_TRUE(bytes) << f.name << ": " << bytes.error().display();
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == test::read_file(f.path)) << f.name;
  }
  const Lzma2Chunks chunks = lzma2_chunks_of_first_block(archive);
  EXPECT_EQ(chunks.dictionary_resets, 4);
  // 16 slices stored by the writer; the encoder may store the first random
  // bytes and the short run itself, never their repeat.
  EXPECT_GE(chunks.stored, 16 * S);
  EXPECT_LT(chunks.stored, 23 * S);
  // The repeat and the text take hardly any room.
  EXPECT_LT(fs::file_size(archive), (22 + 3) * S + 7000 + 40000);
}

// More than 32 MiB with two threads: the compression is chunked (1 MiB
// chunks through QUARN_CHUNK_MB) and 7-Zip reads it.
TEST(SevenZWrite, LargeInputIsChunkedThroughTheDriver) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  // 31 MiB of text: one MiB of lines, each copy marked differently.
  const std::string unit = text_like(1 << 20, 11);
  std::string text;
  text.reserve(31u << 20);
  for (int i = 0; i < 31; ++i) text += std::to_string(i) + unit.substr(std::to_string(i).size());
  write_file(t / "big/text.txt", text);
  write_file(t / "big/noise.bin", test::pseudo_random(2 << 20, 4));
  ::setenv("QUARN_CHUNK_MB", "1", 1);
  const auto job = Job::create();
  auto ok = compress_7z({t / "big"}, t / "big.7z", 1, {}, job, 4);
  ::unsetenv("QUARN_CHUNK_MB");
  ASSERT_TRUE(ok) << ok.error().display();
  expect_sevenzip_extracts(t / "big.7z", t / "big", "large");
  EXPECT_EQ(dictionary_resets_of_first_block(t / "big.7z"), 33);
  EXPECT_EQ(job->total(), job->done());
  EXPECT_EQ(job->snapshot().current, "big/noise.bin");
}

TEST(SevenZWrite, PasswordEncryptsDataAndWithEncryptNamesTheHeader) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  make_tree(t.path());
  const struct {
    const char* what;
    std::string password;
    bool encrypt_names;
    bool listable;
  } cases[] = {
      {"data only", "secret", false, true},
      {"data and names", "secret", true, false},
      {"password outside ASCII", "pässwörd 😀", true, false},
      {"empty password is none", "", true, true},
  };
  for (const auto& c : cases) {
    const fs::path archive = t / (std::string(c.what) + ".7z");
    ASSERT_TRUE(compress_7z({t / "tree"}, archive, 3, {}, Job::create(), 2, c.password, c.encrypt_names)) << c.what;
    EXPECT_EQ(sevenzip_lists_without_password(archive), c.listable) << c.what;
    expect_sevenzip_extracts(archive, t / "tree", c.what, c.password);
    const auto listing = list_with_7zz(archive, c.password);
    const bool encrypted = !c.password.empty();
    EXPECT_EQ(listing.archive.at("Method"), encrypted ? "LZMA2:23 7zAES" : "LZMA2:23") << c.what;
    ASSERT_EQ(listing.entries.size(), 11u) << c.what;
    EXPECT_EQ(listing.entries.back().at("Encrypted"), encrypted ? "+" : "-") << c.what;
    EXPECT_EQ(listing.entries.back().at("Method"), encrypted ? "LZMA2:23 7zAES:19" : "LZMA2:23") << c.what;
    if (encrypted) {
      EXPECT_NE(run("7zz t -pwrong " + sh_quote(archive.string())), 0) << c.what;
    }
  }
}

TEST(SevenZWrite, EncryptedHeaderWithoutEntries) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  CompressOptions o;
  o.format = ArchiveFormat::SevenZ;
  o.password = "secret";
  o.encrypt_names = true;
  ASSERT_TRUE(write::write_archive(test::empty_file(t / "none.7z"), o, {}, Job::create()));
  EXPECT_EQ(run("7zz t -psecret none.7z", t.path()), 0);
  EXPECT_FALSE(sevenzip_lists_without_password(t / "none.7z"));
}

TEST(SevenZWrite, CancelledOrFailedCompressionLeavesNoPartialFile) {
  TempDir t;
  make_tree(t.path());
  const auto job = Job::create();
  job->cancel();
  auto cancelled = compress_7z({t / "tree"}, t / "c.7z", 5, {}, job);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), CoreError::cancelled());
  EXPECT_FALSE(fs::exists(t / "c.7z"));
  EXPECT_FALSE(fs::exists(t / "c.7z.partial"));

  // A file that went away after the walk stops the archive.
  CompressOptions o;
  o.format = ArchiveFormat::SevenZ;
  const std::vector<Item> items = {{"tree/readme.txt", t / "tree/readme.txt", 3000, false},
                                   {"gone.txt", t / "gone.txt", 10, false}};
  auto failed = write::write_archive(test::empty_file(t / "f.7z"), o, items, Job::create());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CoreError::Kind::Io);
  EXPECT_NE(failed.error().text.find("No such file"), std::string::npos) << failed.error().text;
}

// Cancelled in the middle of a block, with chunks running on other threads.
TEST(SevenZWrite, CancelInsideAChunkedBlock) {
  TempDir t;
  auto writer = open_writer(t / "x.7z", 5, 3, 256 * 1024);
  ASSERT_TRUE(writer);
  Job job;
  std::vector<sevenz::EntryRecord> entries(1);
  entries[0].name = "endless";
  entries[0].has_data = true;
  std::vector<std::unique_ptr<io::Reader>> readers;
  readers.push_back(std::make_unique<test::CancellingReader>(job, 3 << 20));
  auto shared = std::shared_ptr<Job>(&job, [](Job*) {});
  std::vector<std::unique_ptr<io::Reader>> counted;
  counted.push_back(std::make_unique<Counting>(std::move(readers[0]), shared));
  auto r = writer->add_block(entries, counted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancellation());
}

// Whether this process has `path` open.
bool open_here(const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

// Cancelled once the whole input has been read (its file is opened at the
// first read and closed at its end), while the last chunks still compress:
// the compression ends as cancelled at once, with no encoder's error, and
// leaves neither the archive nor its partial file.
TEST(SevenZWrite, CancelWhileTheLastChunksCompress) {
  TempDir t;
  const fs::path input = t / "video.bin";
  write_file(input, text_like(24 << 20, 13) + test::pseudo_random(12 << 20, 6));
  for (const std::uint32_t level : {5u, 9u}) {
    const std::string what = "level " + std::to_string(level);
    const fs::path archive = t / "video.7z";
    const auto job = Job::create();
    std::atomic<bool> finished = false;
    std::optional<CoreResult<fs::path>> result;
    std::thread compressing([&] {
      result = compress_7z({input}, archive, level, {}, job, 2);
      finished = true;
    });
    const auto wait_for = [&](bool open) {
      while (!finished && open_here(input) != open) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    wait_for(true);
    wait_for(false);
    const bool read_before_the_end = !finished;
    const auto cancelled_at = std::chrono::steady_clock::now();
    job->cancel();
    compressing.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - cancelled_at;

    ASSERT_TRUE(read_before_the_end) << what << ": the compression ended before it could be cancelled";
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result) << what << ": finished despite the cancel";
    EXPECT_EQ(result->error(), CoreError::cancelled()) << what << ": " << result->error().display();
    // The encoders check every few dozen KiB; the bound leaves room for a slow, busy machine.
    EXPECT_LT(took.count(), 2.0 * test::kSlowdown) << what;
    std::printf("%s: cancelled in %.3f s\n", what.c_str(), took.count());
    EXPECT_FALSE(fs::exists(archive)) << what;
    EXPECT_FALSE(fs::exists(t / "video.7z.partial")) << what;
  }
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The job's progress counts what the encoders have compressed, not what was
// read ahead for them: it passes half while they are at work and reaches the
// total only at the end. Measured against the encoders' own work, the
// process's CPU time, which other processes on a busy machine do not bend as
// they bend the clock.
TEST(SevenZWrite, ProgressFollowsTheEncoders) {
  TempDir t;
  const fs::path input = t / "video.bin";
  std::string data;
  // Random bytes would be stored without the encoders' work: random
  // characters from 64 keep them busy.
  for (int i = 0; i < 6; ++i) {
    std::string characters = test::pseudo_random(3 << 20, 30 + i);
    for (char& c : characters) c = static_cast<char>('0' + (c & 0x3F));
    data += text_like(7 << 20, 20 + i) + characters;
  }
  write_file(input, data);
  const std::uint64_t total = data.size();
  data.clear();

  struct Sample {
    double cpu;
    std::uint64_t done;
  };
  std::vector<Sample> samples;
  const auto job = Job::create();
  std::atomic<bool> finished = false;
  const double cpu_start = process_cpu_seconds();
  std::thread watching([&] {
    while (!finished) {
      samples.push_back({process_cpu_seconds() - cpu_start, job->done()});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto ok = compress_7z({input}, t / "video.7z", 1, {}, job, 2);
  const double cpu = process_cpu_seconds() - cpu_start;
  finished = true;
  watching.join();
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(job->done(), total);

  const auto first = [&](std::uint64_t done) {
    for (const Sample& s : samples)
      if (s.done >= done) return s;
    return Sample{cpu, total};
  };
  const Sample half = first(total / 2), all = first(total);
  std::printf("half at %.2f of the work, all at %.2f (%.2f s of CPU, %zu samples)\n", half.cpu / cpu,
              all.cpu / cpu, cpu, samples.size());
  double ahead = 0, behind = 0;
  for (const Sample& s : samples) {
    const double shown = static_cast<double>(s.done) / static_cast<double>(total);
    ahead = std::max(ahead, shown - s.cpu / cpu);
    behind = std::max(behind, s.cpu / cpu - shown);
  }
  EXPECT_LT(ahead, 0.25);
  EXPECT_LT(behind, 0.25);
}

}  // namespace
}  // namespace pz
