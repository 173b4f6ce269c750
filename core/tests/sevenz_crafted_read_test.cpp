// 7z archives crafted byte by byte in shapes that other writers produce,
// read through the engine and compared with what 7zz makes of them.
#include <gtest/gtest.h>

#include "read.hpp"
#include "sevenz/ids.hpp"
#include "sevenz_craft.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
namespace prop = sevenz::prop;
using namespace test::sevenz_craft;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The names property of `names` (ASCII), UTF-16 with terminators.
Bytes names_property(const std::vector<std::string>& names) {
  Bytes utf16{0};  // not stored elsewhere
  for (const auto& n : names) {
    for (char ch : n) utf16.insert(utf16.end(), {static_cast<std::uint8_t>(ch), 0});
    utf16.insert(utf16.end(), {0, 0});
  }
  return cat({{prop::kName}, num(utf16.size()), utf16});
}

// A plain header over packed streams [pack_sizes], one folder per entry of
// `folders` (its coder bytes and its files' contents), every file named.
struct CraftedFolder {
  Bytes coder;  // number of coders and each coder's bytes
  std::vector<std::string> files;
};

Bytes plain_header(const std::vector<std::uint64_t>& pack_sizes, const std::vector<CraftedFolder>& folders,
                   const std::vector<std::string>& names) {
  Bytes h{prop::kHeader, prop::kMainStreamsInfo, prop::kPackInfo};
  h = cat({h, num(0), num(pack_sizes.size()), {prop::kSize}});
  for (auto s : pack_sizes) h = cat({h, num(s)});
  h = cat({h, kEnd, {prop::kUnpackInfo, prop::kFolder}, num(folders.size()), {0}});
  for (const auto& f : folders) h = cat({h, f.coder});
  h.push_back(prop::kCodersUnpackSize);
  for (const auto& f : folders) {
    std::uint64_t size = 0;
    for (const auto& file : f.files) size += file.size();
    h = cat({h, num(size)});
  }
  h = cat({h, kEnd, {prop::kSubStreamsInfo, prop::kNumUnpackStream}});
  for (const auto& f : folders) h = cat({h, num(f.files.size())});
  h.push_back(prop::kSize);
  for (const auto& f : folders)
    for (std::size_t i = 0; i + 1 < f.files.size(); ++i) h = cat({h, num(f.files[i].size())});
  h = cat({h, {prop::kCrc, 1}});
  for (const auto& f : folders)
    for (const auto& file : f.files) h = cat({h, le32(crc32(bytes_of(file)))});
  h = cat({h, kEnd, kEnd, {prop::kFilesInfo}, num(names.size()), names_property(names), kEnd, kEnd});
  return h;
}

// Extracts `archive` with the engine and with 7zz; both must succeed and
// agree, and the engine's test must pass every file.
void expect_read_as_7zz_reads(const test::TempDir& dir, const Bytes& archive, std::size_t files) {
  const fs::path path = dir / "x.7z";
  test::write_bytes(path, archive);
  ASSERT_EQ(test::run("7zz x -bd -bso0 -o" + test::sh_quote((dir / "peer").string()) + " x.7z", dir.path()), 0);
  auto report = read::test(path, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, files);
  EXPECT_TRUE(report->bad.empty()) << report->bad[0].second;
  auto failures = read::extract(path, dir / "ours", ExtractOptions{}, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  EXPECT_EQ(test::snapshot(dir / "ours"), test::snapshot(dir / "peer"));
  EXPECT_EQ(test::snapshot(dir / "ours").size(), files);
}

// Copy's method id is the number 0, which a writer may store in one byte or
// in none: both are Copy.
TEST(SevenZCrafted, CopyCoderWithAnEmptyMethodId) {
  PZ_REQUIRE_TOOL("7zz");
  const std::string a = "hello\n", b = "stored without compression\n";
  const Bytes empty_id_copy{1, 0x00};  // one coder, flags: an id of no bytes
  const Bytes one_byte_copy{1, 0x01, 0x00};
  const Bytes solid = plain_header({a.size() + b.size()}, {{empty_id_copy, {a, b}}}, {"a.txt", "b.txt"});
  // The same header stored through an encoded header whose folder is Copy too.
  const Bytes encoded_header =
      cat({{prop::kEncodedHeader, prop::kPackInfo}, num(a.size() + b.size()), num(1), {prop::kSize}, num(solid.size()),
           kEnd, {prop::kUnpackInfo, prop::kFolder}, num(1), {0}, empty_id_copy, {prop::kCodersUnpackSize},
           num(solid.size()), {prop::kCrc, 1}, le32(crc32(solid)), kEnd, kEnd});
  struct Case {
    const char* label;
    Bytes archive;
  } cases[] = {
      {"a folder for each file",
       archive(bytes_of(a + b),
               plain_header({a.size(), b.size()}, {{empty_id_copy, {a}}, {one_byte_copy, {b}}}, {"a.txt", "b.txt"}))},
      {"two files in one folder", archive(bytes_of(a + b), solid)},
      {"header stored by Copy", archive(cat({bytes_of(a + b), solid}), encoded_header)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    expect_read_as_7zz_reads(dir, c.archive, 2);
    auto bytes = read::read_entry(dir / "x.7z", "b.txt", std::nullopt, 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), b);
  }
}

// A folder whose coder gives more than the folder declares is damaged, as
// 7zz reports it; the entry that ends the folder fails, and finding that
// out costs a byte's decoding, not the rest of the data.
TEST(SevenZCrafted, FolderThatDecodesPastItsDeclaredSize) {
  PZ_REQUIRE_TOOL("7zz");
  const std::string kib4(4096, '\0'), kib2(2048, '\0');
  const Bytes lzma2_coder{1, 0x21, 0x21, 1, kDictionary1MiB};
  const Bytes copy_coder{1, 0x01, 0x00};
  const Bytes zeros_64m = lzma2_of_zeros_after({}, 64 << 20).first;
  // More than 16 MiB, decoded on several threads: the declared size ends
  // where a chunk ends, and more chunks follow.
  const auto chunks = lzma2_chunks(zeros_64m);
  std::uint64_t whole_chunks = 0;
  std::size_t packed_chunks = 0;
  for (std::size_t i = 0; whole_chunks < (17u << 20); ++i) {
    whole_chunks += chunks[i].second;
    packed_chunks += chunks[i].first.size();
  }
  const std::string threaded(whole_chunks, '\0');
  const Bytes threaded_sound = cat({Bytes(zeros_64m.begin(), zeros_64m.begin() + packed_chunks), {0x00}});
  // The first chunk gives more than 4 KiB; what follows it is not LZMA2.
  Bytes damaged_after = lzma2_chunks(zeros_64m).front().first;
  damaged_after.insert(damaged_after.end(), 4096, 0x7F);
  struct Case {
    const char* label;
    Bytes packed;
    CraftedFolder folder;
    std::vector<std::string> names;
    bool sound;
  } cases[] = {
      {"LZMA2 as declared", lzma2(bytes_of(kib4)), {lzma2_coder, {kib4}}, {"a.bin"}, true},
      {"Copy as declared", bytes_of(kib4), {copy_coder, {kib4}}, {"a.bin"}, true},
      {"LZMA2 of 64 MiB declaring 4 KiB", zeros_64m, {lzma2_coder, {kib4}}, {"a.bin"}, false},
      {"Copy of 8 KiB declaring 4 KiB", Bytes(8192, 0), {copy_coder, {kib4}}, {"a.bin"}, false},
      {"two files declaring 4 KiB of 64 MiB", zeros_64m, {lzma2_coder, {kib2, kib2}}, {"a.bin", "b.bin"}, false},
      {"damaged past the declared size", damaged_after, {lzma2_coder, {kib4}}, {"a.bin"}, false},
      {"LZMA2 on threads as declared", threaded_sound, {lzma2_coder, {threaded}}, {"a.bin"}, true},
      {"LZMA2 on threads, chunks past the declared size", zeros_64m, {lzma2_coder, {threaded}}, {"a.bin"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const fs::path path = dir / "x.7z";
    test::write_bytes(path, archive(c.packed, plain_header({c.packed.size()}, {c.folder}, c.names)));
    const std::string peer = test::run_output("7zz t x.7z 2>&1", dir.path());
    EXPECT_EQ(peer.find("Everything is Ok") != std::string::npos, c.sound) << peer;

    auto report = read::test(path, std::nullopt, Job::create());
    ASSERT_TRUE(report) << report.error().display();
    ExtractOptions keep_going;
    keep_going.keep_going = true;
    auto failures = read::extract(path, dir / "out", keep_going, Job::create());
    ASSERT_TRUE(failures) << failures.error().display();
    auto stopped = read::extract(path, dir / "strict", ExtractOptions{}, Job::create());
    if (c.sound) {
      EXPECT_TRUE(report->bad.empty()) << report->bad[0].second;
      EXPECT_TRUE(failures->empty());
      EXPECT_TRUE(stopped) << stopped.error().display();
      EXPECT_EQ(test::read_file(dir / "out" / "a.bin"), c.folder.files[0]);
      continue;
    }
    const std::string last = c.names.back();
    const std::string past = "decoded data runs past its declared size";
    ASSERT_EQ(report->bad.size(), 1u);
    EXPECT_EQ(report->bad[0], (std::pair<std::string, std::string>{last, past}));
    EXPECT_EQ(report->ok, c.names.size() - 1);
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ((*failures)[0].name, last);
    EXPECT_FALSE(fs::exists(dir / "out" / last)) << "the damaged entry is not left behind";
    if (c.names.size() > 1) {
      EXPECT_EQ(test::read_file(dir / "out" / "a.bin"), kib2);
    }
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, CoreError::Kind::Corrupt);
    auto preview = read::read_entry(path, last, std::nullopt, 32 << 20);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().display(), "The archive is damaged: " + past + ": " + last);
  }
}

// The header may begin with archive properties: (type, size, data) ended
// by type 0, each type a number as every id of the header is. They say
// nothing the reader uses and are passed over.
TEST(SevenZCrafted, ArchivePropertiesArePassedOver) {
  PZ_REQUIRE_TOOL("7zz");
  const std::string a = "hello\n", b = "archive properties before the streams\n";
  const Bytes copy_coder{1, 0x01, 0x00};
  const Bytes header = plain_header({a.size() + b.size()}, {{copy_coder, {a, b}}}, {"a.txt", "b.txt"});
  // The header with `properties` (the list and its end) after its first byte.
  auto with_properties = [&](const Bytes& properties) {
    Bytes h = header;
    const Bytes record = cat({{prop::kArchiveProperties}, properties});
    h.insert(h.begin() + 1, record.begin(), record.end());
    return archive(bytes_of(a + b), h);
  };
  struct Case {
    const char* label;
    Bytes properties;
  } cases[] = {
      {"an empty list", kEnd},
      {"one property", cat({{0x55}, num(3), {'x', 'y', 'z'}, kEnd})},
      {"a type written in two bytes", cat({num(0x102), num(2), {1, 2}, kEnd})},
      {"several, one of 300 bytes", cat({{0x40}, num(300), Bytes(300, 0x41), {0x41}, num(0), kEnd})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    expect_read_as_7zz_reads(dir, with_properties(c.properties), 2);
  }
  // A property longer than what is left of the header.
  test::TempDir dir;
  test::write_bytes(dir / "x.7z", with_properties(cat({{0x55}, num(1 << 20), {'x'}})));
  auto listing = read::list(dir / "x.7z", std::nullopt);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), CoreError::corrupt("header ends too early"));
}

}  // namespace
}  // namespace pz
