// How often each reading operation opens its archive, counted at the system
// calls whoever makes them: the engine opens its input once (detection hands
// it to the operation), and the UnRAR library opens a RAR archive by its path
// itself. An archive cut into pieces is joined once per set, and every
// operation on the set gives the library that one joined copy.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "format.hpp"
#include "rar/unrar_archive.hpp"
#include "rar_pieces.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::copies_made_in;
using test::files_of;
using test::OpenCount;
using test::PiecesOfRar;
using test::TempDir;

struct Fixture {
  std::string label;
  std::string tool;     // the peer tool that makes it
  std::string command;  // run in the folder that holds src/
  std::string archive;  // its name there (the first part of a split set)
  ArchiveFormat format;
};

// How often `operation` opened each of `files`, in order.
template <class Operation>
std::vector<std::uint64_t> opens_of(const std::vector<fs::path>& files, Operation operation) {
  OpenCount count;
  operation();
  std::vector<std::uint64_t> opens;
  for (const fs::path& f : files) opens.push_back(count.of(f));
  return opens;
}

// How often the engine and the UnRAR library open a RAR archive for one pass
// of the library over it.
std::uint64_t opens_per_rar_pass(const fs::path& archive) {
  OpenCount count;
  EXPECT_TRUE(rar::Archive::open(archive, rar::OpenMode::List, std::nullopt));
  return count.of(archive);
}

TEST(OpenCount, EveryOperationOpensItsArchiveOnce) {
  const std::vector<Fixture> fixtures = {
      {"zip", "zip", "cd src && zip -q -r ../a.zip .", "a.zip", ArchiveFormat::Zip},
      // Data in front: recognized by its end records, which the operation reuses.
      {"prefixed zip", "zip", "cd src && zip -q -r ../p.zip . && cd .. && printf 'MZ stub' | cat - p.zip > sfx.exe",
       "sfx.exe", ArchiveFormat::Zip},
      {"7z", "7zz", "cd src && 7zz a -t7z ../a.7z . > /dev/null", "a.7z", ArchiveFormat::SevenZ},
      {"tar", "tar", "tar -cf a.tar -C src a.txt sub", "a.tar", ArchiveFormat::Tar},
      {"tar.gz", "gzip", "tar -czf a.tar.gz -C src a.txt sub", "a.tar.gz", ArchiveFormat::TarGz},
      {"tar.xz (no hint in the name)", "xz", "tar -cJf a.bin -C src a.txt sub", "a.bin", ArchiveFormat::TarXz},
      {"gz", "gzip", "gzip -c src/a.txt > a.txt.gz", "a.txt.gz", ArchiveFormat::Gz},
      // A split set read as one stream: each part is opened once.
      {"split zip", "split",
       "cd src && zip -q -r ../s.zip . && cd .. && mkdir set && "
       "split -b 2000 -d -a 3 --numeric-suffixes=1 s.zip set/s.zip.",
       "set/s.zip.001", ArchiveFormat::Zip},
      // Besides the engine's input, opened by detection, the library opens the
      // archive for each of its passes: one, and one more for the list pass
      // that gives a test and an extraction their totals.
      {"rar", "rar", "", "a.rar", ArchiveFormat::Rar},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.label);
    PZ_CASE_REQUIRES_TOOL(f.tool);
    TempDir dir;
    test::write_file(dir / "src/a.txt", test::pseudo_random(5000, 1));
    test::write_file(dir / "src/sub/b.txt", "bee");
    if (f.format == ArchiveFormat::Rar)
      test::rar::make_rar_of(dir / "src", dir / f.archive, "", {"a.txt", "sub"});
    else
      ASSERT_EQ(test::run(f.command, dir.path()), 0);
    const fs::path archive = dir / f.archive;
    const auto files = files_of(archive);
    ASSERT_EQ(files.size(), f.label == "split zip" ? 3u : 1u);
    ASSERT_EQ(format::detect(archive).value_or(std::nullopt), f.format);
    const std::uint64_t pass = f.format == ArchiveFormat::Rar ? opens_per_rar_pass(archive) : 0;
    const auto once = [&](std::uint64_t passes) { return std::vector<std::uint64_t>(files.size(), 1 + passes * pass); };

    EXPECT_EQ(opens_of(files, [&] { ASSERT_TRUE(read::list(archive, std::nullopt)); }), once(1)) << "list";
    EXPECT_EQ(opens_of(files, [&] { ASSERT_TRUE(read::test(archive, std::nullopt, Job::create())); }), once(2))
        << "test";
    EXPECT_EQ(opens_of(files,
                       [&] { ASSERT_TRUE(read::extract(archive, dir / "out", ExtractOptions{}, Job::create())); }),
              once(2))
        << "extract";
    EXPECT_EQ(opens_of(files, [&] { ASSERT_TRUE(read::read_entry(archive, "a.txt", std::nullopt, 1 << 20)); }),
              once(1))
        << "read_entry";
    EXPECT_EQ(opens_of(files, [&] { ASSERT_TRUE(format::detect(archive)); }), once(0)) << "detect";
  }
}

// Listing, preview, test and extraction of a set, opened by its first or
// another piece: the pieces are read once more than detection reads them, by
// the one join, and the library opens one joined copy, beside the pieces.
TEST(OpenCount, PiecesOfARarArchiveAreJoinedOncePerSet) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  PiecesOfRar set;
  const std::uint64_t pass = opens_per_rar_pass(set.whole);
  const fs::path second = set.dir / "set/whole.rar.002";

  OpenCount count;
  ASSERT_TRUE(read::list(set.first, std::nullopt));
  ASSERT_TRUE(read::read_entry(second, "big.bin", std::nullopt, 1 << 20));
  auto report = read::test(set.first, std::nullopt, Job::create());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->bad.empty());
  ASSERT_TRUE(read::extract(second, set.dir / "out", ExtractOptions{}, Job::create()));
  ASSERT_TRUE(read::list(set.first, std::nullopt));
  const std::uint64_t operations = 5, passes = 7;  // the test and the extraction list first

  for (const fs::path& piece : set.pieces) EXPECT_EQ(count.of(piece), operations + 1) << piece;
  const auto copies = copies_made_in(count, set.dir / "set");
  ASSERT_EQ(copies.size(), 1u);
  // Made once; then opened by each pass.
  EXPECT_EQ(copies[0].opens, 1 + passes * pass);
  for (const auto& f : test::rar::tree_files()) EXPECT_EQ(test::read_file(set.dir / "out" / f.path), f.content);
}

// A piece that changes after the set was joined makes a new join; the
// listing then shows the set as it is now.
TEST(OpenCount, AChangedPieceJoinsAgain) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  struct Case {
    const char* label;
    std::function<void(const fs::path& piece)> change;
  } cases[] = {
      {"written to (a later modification time)",
       [](const fs::path& piece) { fs::last_write_time(piece, fs::last_write_time(piece) + std::chrono::seconds(2)); }},
      {"replaced by a copy (another file, the same bytes)",
       [](const fs::path& piece) {
         fs::copy_file(piece, piece.native() + ".copy");
         fs::rename(piece.native() + ".copy", piece);
       }},
      {"grown (a byte more at the end)",
       [](const fs::path& piece) { std::ofstream(piece, std::ios::app | std::ios::binary) << '\0'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PiecesOfRar set;
    ASSERT_TRUE(read::list(set.first, std::nullopt));
    OpenCount count;
    ASSERT_TRUE(read::list(set.first, std::nullopt));
    EXPECT_TRUE(copies_made_in(count, set.dir / "set").empty()) << "the unchanged set is joined again";

    c.change(set.pieces.back());
    count.restart();
    auto listing = read::list(set.first, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->entries.size(), read::list(set.whole, std::nullopt)->entries.size());
    EXPECT_EQ(copies_made_in(count, set.dir / "set").size(), 1u);
    for (const fs::path& piece : set.pieces) EXPECT_EQ(count.of(piece), 2u) << piece;
  }
}

// Two jobs at once on one set (a test and an extraction, started together):
// the second waits for the first one's join and reads its copy.
TEST(OpenCount, TwoJobsAtOnceJoinTheirSetOnce) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  // Large enough that the join takes a while: 24 MiB in pieces of 4 MiB.
  TempDir dir;
  const std::string content = test::pseudo_random(24u << 20, 7);
  test::write_file(dir / "src/data.bin", content);
  test::rar::make_rar_of(dir / "src", dir / "whole.rar", "-m0", {"data.bin"});
  fs::create_directory(dir / "set");
  ASSERT_EQ(test::run("split -b 4M -d -a 3 --numeric-suffixes=1 ../whole.rar whole.rar.", dir / "set"), 0);
  const fs::path first = dir / "set/whole.rar.001";
  const auto pieces = files_of(first);
  ASSERT_GE(pieces.size(), 6u);

  OpenCount count;
  std::latch start(2);
  CoreResult<TestReport> tested = fail(CoreError::other("not run"));
  CoreResult<std::vector<Failure>> extracted = fail(CoreError::other("not run"));
  std::thread tester([&] {
    start.arrive_and_wait();
    tested = read::test(first, std::nullopt, Job::create());
  });
  std::thread extractor([&] {
    start.arrive_and_wait();
    extracted = read::extract(dir / "set/whole.rar.002", dir / "out", ExtractOptions{}, Job::create());
  });
  tester.join();
  extractor.join();

  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(tested->ok, 1u);
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_TRUE(test::read_file(dir / "out/data.bin") == content);
  // Each piece: opened by the two detections and by the one join.
  for (const fs::path& piece : pieces) EXPECT_EQ(count.of(piece), 3u) << piece;
  EXPECT_EQ(copies_made_in(count, dir / "set").size(), 1u);
}

}  // namespace
}  // namespace pz
