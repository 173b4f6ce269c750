// Extraction of RAR archives made at test time with the `rar` tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "rar/unrar_archive.hpp"
#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
namespace rarfx = test::rar;

// The bytes of all tree files together: what a whole extraction must report as its total and, at
// the end, as done.
std::uint64_t tree_size() {
  std::uint64_t sum = 0;
  for (const auto& f : rarfx::tree_files()) sum += f.content.size();
  return sum;
}

// Every path below `root`, "/"-separated, sorted.
std::vector<std::string> all_paths(const fs::path& root) {
  std::vector<std::string> out;
  // Folders are listed too, so a missing or extra folder shows up.
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The expected tree in the same shape as all_paths: files and folders together, sorted.
std::vector<std::string> tree_paths() {
  std::vector<std::string> out;
  for (const auto& f : rarfx::tree_files()) out.push_back(f.path);
  for (const auto& d : rarfx::tree_folders()) out.push_back(d);
  std::sort(out.begin(), out.end());
  return out;
}

void expect_tree(const fs::path& out) {
  // The exact set of paths must match, with nothing missing and nothing extra.
  EXPECT_EQ(all_paths(out), tree_paths());
  for (const auto& f : rarfx::tree_files()) EXPECT_EQ(test::read_file(out / f.path), f.content) << f.path;
  for (const auto& d : rarfx::tree_folders()) EXPECT_TRUE(fs::is_directory(out / d)) << d;
}

// `switches` are passed to rar when the archive is made. `password` is given to the extraction, or
// nullptr when none is needed.
struct Kind {
  const char* name;
  const char* switches;
  const char* password;
};
// -s makes a solid archive, -m5 sets the compression level, -p encrypts the data, -hp encrypts
// headers and names as well, and -v100k splits the archive into volumes. The last kind combines
// them.
const Kind kKinds[] = {
    {"plain", "", nullptr},
    {"solid", "-s -m5", nullptr},
    {"data-password", "-psecret", "secret"},
    {"header-password", "-hpsecret", "secret"},
    {"volumes", "-v100k", nullptr},
    {"solid-volumes-header-password", "-s -v100k -hpsecret", "secret"},
};

TEST(ReadRarExtractTest, EveryKindWithProgress) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const fs::path archive = rarfx::make_rar(dir / "src", dir / (std::string(k.name) + ".rar"), k.switches);
    ExtractOptions options;
    if (k.password) options.password = k.password;
    auto job = Job::create();
    const fs::path out = dir / (std::string("out-") + k.name);
    auto failures = read::extract(archive, out, options, job);
    ASSERT_TRUE(failures) << failures.error().display();
    EXPECT_TRUE(failures->empty());
    expect_tree(out);
    // The total is known before writing and equals the file bytes; done reaches it, and folders
    // count nothing.
    EXPECT_EQ(job->total(), tree_size());
    EXPECT_EQ(job->done(), tree_size());
  }
}

TEST(ReadRarExtractTest, ModesTimesLinksAndCopies) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  const fs::path src = dir / "src";
  test::write_file(src / "run.sh", "#!/bin/sh\n");
  fs::permissions(src / "run.sh", fs::perms(0755));
  test::write_file(src / "data/one.bin", test::pseudo_random(3000, 4));
  test::write_file(src / "data/two.bin", test::pseudo_random(3000, 4));  // stored as a copy of one.bin
  fs::create_hard_link(src / "run.sh", src / "data/hard.sh");
  fs::create_symlink("../run.sh", src / "data/link");
  // -h sets the link's own time rather than its target's; @1600000000 gives the time in seconds
  // since the epoch.
  ASSERT_EQ(test::run("touch -h -d @1600000000 run.sh data/one.bin data/link", src), 0);
  // -ol stores the symbolic link as a link, -oh the hard link as a link, and -oi:1000 identical
  // files of at least 1000 bytes as references. Only run.sh and data are archived.
  const fs::path archive = rarfx::make_rar_of(src, dir / "a.rar", "-ol -oh -oi:1000", {"run.sh", "data"});

  const fs::path out = dir / "out";
  auto failures = read::extract(archive, out, {}, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty()) << failures->front().name << ": " << failures->front().message;
  EXPECT_EQ(test::read_file(out / "run.sh"), "#!/bin/sh\n");
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((out / "run.sh").c_str(), &st), 0);
  // For example, with a mask of 022 the stored 0755 stays 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((out / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_TRUE(fs::equivalent(out / "run.sh", out / "data/hard.sh"));
  ASSERT_TRUE(fs::is_symlink(out / "data/link"));
  EXPECT_EQ(fs::read_symlink(out / "data/link"), "../run.sh");
  // lstat reads the link's own time, not that of run.sh.
  ASSERT_EQ(::lstat((out / "data/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  // A copy, not a link: a file of its own with the same bytes.
  EXPECT_EQ(test::read_file(out / "data/one.bin"), test::pseudo_random(3000, 4));
  EXPECT_EQ(test::read_file(out / "data/two.bin"), test::pseudo_random(3000, 4));
  EXPECT_FALSE(fs::equivalent(out / "data/one.bin", out / "data/two.bin"));
}

TEST(ReadRarExtractTest, SelectionAndOverwritePolicies) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  const fs::path archive = rarfx::make_rar(dir / "src", dir / "a.rar", "-s");

  ExtractOptions only_docs;
  // "docs/" selects the folder and everything under it.
  only_docs.only = std::vector<std::string>{"docs/"};
  auto job = Job::create();
  auto failures = read::extract(archive, dir / "docs-only", only_docs, job);
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_EQ(all_paths(dir / "docs-only"),
            (std::vector<std::string>{"docs", "docs/readme.txt", "docs/sub", "docs/sub/deep.txt"}));
  // The total covers the whole archive even though only docs is written.
  EXPECT_EQ(job->total(), tree_size());
  // The 8 bytes of "read me\n" plus the 5 of "deep\n" make 13.
  EXPECT_EQ(job->done(), std::string("read me\ndeep\n").size());  // skipped entries do not count
  EXPECT_LE(job->done(), job->total());

  ExtractOptions none;
  // An empty selection writes nothing, unlike an absent one, which writes everything.
  none.only = std::vector<std::string>{};
  ASSERT_TRUE(read::extract(archive, dir / "nothing", none, Job::create()));
  EXPECT_TRUE(all_paths(dir / "nothing").empty());

  const fs::path out = dir / "out";
  // A different docs/readme.txt is in place before any run.
  test::write_file(out / "docs/readme.txt", "mine");
  ExtractOptions skip;
  skip.overwrite = Overwrite::Skip;
  ASSERT_TRUE(read::extract(archive, out, skip, Job::create()));
  EXPECT_EQ(test::read_file(out / "docs/readme.txt"), "mine");
  ExtractOptions rename;
  rename.overwrite = Overwrite::Rename;
  // The Skip run already wrote the rest of the tree, so big.bin is taken too and arrives as "big
  // (2).bin".
  ASSERT_TRUE(read::extract(archive, out, rename, Job::create()));
  EXPECT_EQ(test::read_file(out / "docs/readme.txt"), "mine");
  EXPECT_EQ(test::read_file(out / "docs/readme (2).txt"), "read me\n");
  EXPECT_EQ(test::read_file(out / "big (2).bin"), rarfx::tree_files().back().content);
  // Default options replace, so readme.txt finally holds the archive's text.
  ASSERT_TRUE(read::extract(archive, out, {}, Job::create()));
  EXPECT_EQ(test::read_file(out / "docs/readme.txt"), "read me\n");
}

// A solid archive decodes the entries that a selection passes over; the
// damage of one of them is its own, as unrar has it: the selected entries
// are written, and the preview reads them.
TEST(ReadRarExtractTest, DamageOfEntriesPassedOverIsTheirOwn) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  const fs::path archive = rarfx::make_flipped_solid(dir.path());
  // read::test names 2.dat as the only bad entry, which the selections below pass over.
  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].first, "2.dat");

  struct Case {
    std::vector<std::string> only;
    // No selection includes 2.dat. 3.dat and 4.dat come after it in the solid stream and must
    // still decode, with or without keep_going.
    bool keep_going;
  } cases[] = {
      {{"3.dat"}, false},
      {{"1.dat", "4.dat"}, false},
      {{"4.dat"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = dir / ("out" + std::to_string(n++));
    SCOPED_TRACE(out.filename().string());
    ExtractOptions options;
    options.only = c.only;
    options.keep_going = c.keep_going;
    auto failures = read::extract(archive, out, options, Job::create());
    ASSERT_TRUE(failures) << failures.error().display();
    EXPECT_TRUE(failures->empty());
    EXPECT_EQ(test::files_in(out), c.only);
    for (const auto& name : c.only) EXPECT_EQ(test::read_file(out / name), test::read_file(dir / "s" / name)) << name;
    // When unrar is present, its output for the same selection must match byte for byte.
    if (test::have_tool("unrar")) {
      std::string names;
      for (const auto& name : c.only) names += " " + name;
      // Peer folders are numbered from 1, because n has already been incremented.
      const fs::path peer = dir / ("peer" + std::to_string(n));
      fs::create_directories(peer);
      EXPECT_EQ(test::run("unrar x -idq -y " + test::sh_quote(archive.string()) + names, peer), 0);
      for (const auto& name : c.only) EXPECT_EQ(test::read_file(out / name), test::read_file(peer / name)) << name;
    }
  }
  for (const char* name : {"3.dat", "4.dat"}) {
    // The preview is read with a limit of 1 MiB.
    auto preview = read::read_entry(archive, name, std::nullopt, 1 << 20);
    ASSERT_TRUE(preview) << name << ": " << preview.error().display();
    EXPECT_EQ(std::string(preview->begin(), preview->end()), test::read_file(dir / "s" / name));
  }
}

TEST(ReadRarExtractTest, PasswordsEndTheExtraction) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  for (const char* switches : {"-psecret", "-hpsecret"}) {
    SCOPED_TRACE(switches);
    const fs::path archive = rarfx::make_rar(dir / "src", dir / (std::string(switches) + ".rar"), switches);
    // keep_going changes nothing here, because a password problem ends the whole extraction.
    for (bool keep_going : {false, true}) {
      ExtractOptions options;
      options.keep_going = keep_going;
      const fs::path out = dir / "out";
      // Without any password the error is need_password; with "wrong" it is wrong_password.
      EXPECT_EQ(read::extract(archive, out, options, Job::create()).error(), CoreError::need_password());
      options.password = "wrong";
      EXPECT_EQ(read::extract(archive, out, options, Job::create()).error(), CoreError::wrong_password());
      // No file, and no temporary file, is left of the entry that failed.
      for (const auto& p : all_paths(out)) EXPECT_TRUE(fs::is_directory(out / p)) << p;
      // Cleared, so the next round starts empty.
      fs::remove_all(out);
    }
  }
}


TEST(ReadRarExtractTest, DamageMissingVolumeAndCancellation) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  const fs::path flipped = rarfx::make_flipped(dir.path());
  // The error names the entry, as its subject.
  EXPECT_EQ(read::extract(flipped, dir / "strict", {}, Job::create()).error().display(),
            "The archive is damaged: File CRC error: 2.txt");
  // Strict: 1.txt was written before the damage stopped everything.
  EXPECT_EQ(test::files_in(dir / "strict"), std::vector<std::string>{"1.txt"});

  // Under keep_going the damaged entry is recorded and the entries after it
  // are extracted, stored or solid, as unrar extracts them.
  ExtractOptions keep_going;
  keep_going.keep_going = true;
  auto failures = read::extract(flipped, dir / "salvage", keep_going, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  // The failure's message leaves the name out, since the name has a field of its own.
  EXPECT_EQ(*failures, (std::vector<Failure>{{"2.txt", "The archive is damaged: File CRC error"}}));
  EXPECT_EQ(test::files_in(dir / "salvage"), (std::vector<std::string>{"1.txt", "3.txt"}));
  EXPECT_EQ(test::read_file(dir / "salvage/3.txt"), "third\n");
  const fs::path solid = rarfx::make_flipped_solid(dir.path());
  failures = read::extract(solid, dir / "salvage-solid", keep_going, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_EQ(*failures, (std::vector<Failure>{{"2.dat", "The archive is damaged: File CRC error"}}));
  // In the solid archive, 3.dat and 4.dat follow the damaged 2.dat and still match their sources.
  EXPECT_EQ(test::files_in(dir / "salvage-solid"), (std::vector<std::string>{"1.dat", "3.dat", "4.dat"}));
  for (const char* name : {"1.dat", "3.dat", "4.dat"})
    EXPECT_EQ(test::read_file(dir / "salvage-solid" / name), test::read_file(dir / "s" / name)) << name;

  rarfx::make_tree(dir / "src");
  const fs::path first = rarfx::make_rar(dir / "src", dir / "set.rar", "-v100k");
  // The last volume of the set is removed.
  fs::remove(rarfx::volumes(dir.path(), "set").back());
  // The listing that sizes the extraction meets the gap first.
  EXPECT_EQ(read::extract(first, dir / "cut", keep_going, Job::create()).error(),
            CoreError::other("Could not open archive"));

  // A job cancelled before the start ends the extraction with the cancel error.
  auto cancelled = Job::create();
  cancelled->cancel();
  EXPECT_EQ(read::extract(flipped, dir / "never", {}, cancelled).error(), CoreError::cancelled());

  // Cancelled while the library unpacks a large entry: nothing of it stays.
  const fs::path large = rarfx::make_large(dir.path());
  auto running = Job::create();
  std::thread canceller = rarfx::cancel_once_begun(*running);
  auto result = read::extract(large, dir / "partial", {}, running);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
  // Nothing of the large entry stays, neither a partial file nor a temporary one.
  EXPECT_TRUE(test::files_in(dir / "partial").empty());

  // The same over a file that was there: it stays as it was.
  test::write_file(dir / "replaced/zeros.bin", "old");
  auto replacing = Job::create();
  canceller = rarfx::cancel_once_begun(*replacing);
  result = read::extract(large, dir / "replaced", {}, replacing);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled());
  EXPECT_EQ(test::files_in(dir / "replaced"), std::vector<std::string>{"zeros.bin"});
  EXPECT_EQ(test::read_file(dir / "replaced/zeros.bin"), "old");
}

// An entry of a solid archive that is passed over is still decoded; a cancel
// is seen while its data passes, not only once it has all gone by.
TEST(ReadRarExtractTest, PassingOverASolidEntryStopsWhenAsked) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  test::write_file(dir / "src/1-zeros.dat", std::string(64 << 20, '\0'));
  test::write_file(dir / "src/2-after.dat", "after\n");
  const fs::path archive = rarfx::make_rar_of(dir / "src", dir / "solid.rar", "-s -m1", {"1-zeros.dat", "2-after.dat"});

  // Opened to process data, so skip below decodes the solid entry instead of jumping past it.
  auto opened = rar::Archive::open(archive, rar::OpenMode::Process, std::nullopt);
  ASSERT_TRUE(opened);
  auto header = opened->next_header();
  ASSERT_TRUE(header && *header);
  EXPECT_EQ((*header)->name, "1-zeros.dat");
  int asked = 0;
  // The predicate answers true the first time it is asked, so skip fails after exactly one
  // question, asked while the entry's data passes.
  EXPECT_FALSE(opened->skip([&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);

  // Not stopped, the skip goes through and the next entry follows.
  opened = rar::Archive::open(archive, rar::OpenMode::Process, std::nullopt);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->next_header());
  asked = 0;
  // The predicate never answers true, so skip completes, having asked more than once while the 64
  // MiB went by.
  EXPECT_TRUE(opened->skip([&] { return ++asked < 0; }));
  EXPECT_GT(asked, 1);
  header = opened->next_header();
  ASSERT_TRUE(header && *header);
  EXPECT_EQ((*header)->name, "2-after.dat");
}

TEST(ReadRarExtractTest, OlderFormat) {
  TempDir dir;
  const std::string big = test::pseudo_random(50'000, 3);
  // RAR 4 volumes of 20,000 bytes each: big.bin (50,000 bytes) spans several of them, under a
  // non-ASCII folder name.
  const fs::path first =
      rarfx::write_rar4_volumes(dir.path(), "old4", {"a.txt", "alpha\n"}, {"名前/big.bin", big}, 20'000);
  auto job = Job::create();
  auto failures = read::extract(first, dir / "out", {}, job);
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty());
  EXPECT_EQ(test::read_file(dir / "out/a.txt"), "alpha\n");
  EXPECT_EQ(test::read_file(dir / "out/名前/big.bin"), big);
  // 50,000 bytes of big.bin plus the 6 of "alpha\n" give 50,006.
  EXPECT_EQ(job->done(), big.size() + 6);
  EXPECT_LE(job->done(), job->total());
}

}  // namespace
}  // namespace pz
