// What the 7z writer makes, read back by the engine's own 7z reader: names,
// sizes and folder flags listed, every entry tested clean, previewed and
// extracted unchanged, passwords asked for where the writer encrypted.
#include <gtest/gtest.h>

#include "read.hpp"
#include "sevenz/lzma2_settings.hpp"
#include "sevenz/write_path.hpp"
#include "test_support.hpp"
#include "write.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// One entry as the listing should show it, in archive order.
struct Stored {
  std::string name;
  std::string content;  // empty for folders and empty files
  bool is_dir = false;
};

// Numbered lines until at least `n` bytes, then cut to exactly `n`. The seed changes the numbers:
// seed 3 gives 0, 3, 6, ... wrapping at 3001.
std::string lines(std::size_t n, std::uint32_t seed) {
  std::string out;
  for (std::uint32_t i = 0; out.size() < n; ++i) out += "round trip " + std::to_string((i * seed) % 3001) + "\n";
  out.resize(n);
  return out;
}

// The tree on disk, and what the archive should hold, in the writer's order:
// folders first, then files in walk order.
std::vector<Stored> make_tree(const fs::path& root) {
  // An empty file, a one-byte file, incompressible data and a name outside ASCII sit next to plain
  // text.
  const std::vector<Stored> files = {
      {"rt/a.txt", lines(200000, 3)},
      {"rt/empty", ""},
      {"rt/sub/noise.bin", test::pseudo_random(70000, 5)},
      {"rt/sub/tiny", "x"},
      {"rt/ünï/名前.txt", lines(5000, 7)},
  };
  for (const auto& f : files) write_file(root / f.name, f.content);
  // The empty folder holds no file, so it has to be created on its own.
  fs::create_directories(root / "rt/sub/empty-folder");
  std::vector<Stored> stored = {{"rt", "", true},
                                {"rt/sub", "", true},
                                {"rt/sub/empty-folder", "", true},
                                {"rt/ünï", "", true}};
  // Files follow the four folders in the order written above; expect_reads_back compares index by
  // index.
  stored.insert(stored.end(), files.begin(), files.end());
  return stored;
}

void expect_reads_back(const fs::path& archive, const std::vector<Stored>& stored,
                       const std::optional<std::string>& password, const std::string& what) {
  auto listing = read::list(archive, password);
  ASSERT_TRUE(listing) << what << ": " << listing.error().display();
  EXPECT_EQ(listing->format, ArchiveFormat::SevenZ) << what;
  EXPECT_EQ(listing->encrypted, password.has_value()) << what;
  // Asserted so that the index loop below cannot run past the listing.
  ASSERT_EQ(listing->entries.size(), stored.size()) << what;
  std::uint64_t files = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const Entry& e = listing->entries[i];
    EXPECT_EQ(e.path, stored[i].name) << what;
    EXPECT_EQ(e.is_dir, stored[i].is_dir) << what << " " << e.path;
    EXPECT_EQ(e.size, stored[i].content.size()) << what << " " << e.path;
    if (stored[i].is_dir) continue;
    ++files;
    // The 1 GiB limit is far above the largest file, a.txt at 200000 bytes.
    auto bytes = read::read_entry(archive, stored[i].name, password, 1 << 30);
    ASSERT_TRUE(bytes) << what << " " << e.path << ": " << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), stored[i].content) << what << " " << e.path;
  }
  auto report = read::test(archive, password, Job::create());
  ASSERT_TRUE(report) << what << ": " << report.error().display();
  EXPECT_TRUE(report->bad.empty()) << what << ": " << report->bad.front().first << " " << report->bad.front().second;
  // Only files are tested, so `ok` is five here.
  EXPECT_EQ(report->ok, files) << what;

  // The destination is named "x-<archive name>" beside the archive. It is removed at the end so
  // the next case starts with nothing there.
  const fs::path dest = archive.parent_path() / ("x-" + archive.filename().string());
  ExtractOptions options;
  options.password = password;
  auto failures = read::extract(archive, dest, options, Job::create());
  ASSERT_TRUE(failures) << what << ": " << failures.error().display();
  EXPECT_TRUE(failures->empty()) << what;
  for (const Stored& s : stored) {
    if (s.is_dir) {
      EXPECT_TRUE(fs::is_directory(dest / s.name)) << what << " " << s.name;
    } else {
      EXPECT_EQ(test::read_file(dest / s.name), s.content) << what << " " << s.name;
    }
  }
  fs::remove_all(dest);
}

TEST(SevenZRoundTrip, LevelsAndPasswordsThroughOurReader) {
  TempDir t;
  const auto stored = make_tree(t.path());
  const struct {
    const char* what;
    std::uint32_t level;
    std::optional<std::string> password;
    bool encrypt_names;
  } cases[] = {
      {"level 1", 1, std::nullopt, false},
      {"level 9", 9, std::nullopt, false},
      {"password", 3, "secret", false},
      {"password and names", 3, "pässwörd", true},
  };
  for (const auto& c : cases) {
    const fs::path archive = t / (std::string(c.what) + ".7z");
    CompressOptions o;
    o.format = ArchiveFormat::SevenZ;
    o.level = c.level;
    o.password = c.password;
    o.encrypt_names = c.encrypt_names;
    // The rt folder is passed itself, so entries are named rt/...
    ASSERT_TRUE(write::compress({t / "rt"}, archive, o, Job::create())) << c.what;
    expect_reads_back(archive, stored, c.password, c.what);
    // Unencrypted cases have nothing more to check.
    if (!c.password) continue;
    // Names stay readable without the password unless they were encrypted.
    auto without = read::list(archive, std::nullopt);
    if (c.encrypt_names) {
      ASSERT_FALSE(without) << c.what;
      EXPECT_EQ(without.error(), CoreError::need_password()) << c.what;
      auto wrong = read::list(archive, std::string("wrong"));
      ASSERT_FALSE(wrong) << c.what;
      EXPECT_EQ(wrong.error(), CoreError::wrong_password()) << c.what;
    } else {
      ASSERT_TRUE(without) << c.what;
      EXPECT_EQ(without->entries.size(), stored.size()) << c.what;
    }
    // Testing with a wrong password fails whether or not the names are encrypted.
    auto wrong_test = read::test(archive, std::string("wrong"), Job::create());
    ASSERT_FALSE(wrong_test) << c.what;
    EXPECT_EQ(wrong_test.error(), CoreError::wrong_password()) << c.what;
  }
}

// Several blocks of tiny chunks on several threads, with and without AES.
TEST(SevenZRoundTrip, ChunkedBlocksThroughOurReader) {
  TempDir t;
  const auto stored = make_tree(t.path());
  for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    const fs::path archive = t / (password ? "chunked-aes.7z" : "chunked.7z");
    // Level 1 settings, three threads and 64 KiB chunks. The 200000-byte a.txt needs four chunks,
    // since 200000 / 65536 is about 3.05.
    sevenz::CoderSettings settings{.lzma = sevenz::lzma2_options(sevenz::lzma2_row(1)), .threads = 3,
                                   .chunk_size = 64 * 1024};
    auto file = io::File::create(archive);
    ASSERT_TRUE(file);
    auto writer = sevenz::SevenZWriter::create(std::make_unique<io::File>(std::move(*file)), settings);
    ASSERT_TRUE(writer);
    if (password) {
      ASSERT_TRUE((*writer)->set_password(*password));
      (*writer)->set_header_encryption(true);
    }
    std::vector<Item> files;
    // Folders go into the writer as records at once. Files become Items in stored order: 0 a.txt,
    // 1 empty, 2 noise.bin, 3 tiny, 4 名前.txt.
    for (const auto& s : stored) {
      if (s.is_dir) {
        (*writer)->add_entry(sevenz::make_entry_record(t / s.name, s.name));
      } else {
        files.push_back({s.name, t / s.name, s.content.size(), false});
      }
    }
    // Blocks: a.txt alone (four chunks), then two files, then the rest.
    const std::vector<std::vector<const Item*>> blocks = {
        {&files[0]}, {&files[1], &files[2]}, {&files[3], &files[4]}};
    // Each call writes the given items as one block.
    for (const auto& block : blocks) ASSERT_TRUE(write::write_sevenz_entries(Job::create(), block, **writer));
    ASSERT_TRUE((*writer)->finish());
    // finish writes the archive's end; dropping the writer afterwards lets go of the file before
    // it is read back.
    writer->reset();
    expect_reads_back(archive, stored, password, archive.filename());
  }
}

}  // namespace
}  // namespace pz
