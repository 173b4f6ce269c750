// Each reading operation opens its archive once: detection opens the input
// and hands it, with what it found on the way, to the operation. Counted
// where the engine opens its inputs.
#include <gtest/gtest.h>

#include "format.hpp"
#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Fixture {
  std::string label;
  std::string tool;     // the peer tool that makes it
  std::string command;  // run in the folder that holds src/
  std::string archive;  // its name there
  ArchiveFormat format;
};

// How many inputs `operation` opened.
template <class Operation>
std::uint64_t opens_of(Operation operation) {
  const std::uint64_t before = format::inputs_opened();
  operation();
  return format::inputs_opened() - before;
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
      // A split set read as one stream: its parts are one input.
      {"split zip", "split", "cd src && zip -q -r ../s.zip . && cd .. && split -b 2000 -d -a 3 --numeric-suffixes=1 s.zip s.zip.",
       "s.zip.001", ArchiveFormat::Zip},
      // The library opens the archive by its path (once, and once more for
      // the list pass that gives an extraction its total); the engine's
      // input is opened once, by detection.
      {"rar", "rar", "", "a.rar", ArchiveFormat::Rar},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.label);
    PZ_REQUIRE_TOOL(f.tool);
    TempDir dir;
    test::write_file(dir / "src/a.txt", test::pseudo_random(5000, 1));
    test::write_file(dir / "src/sub/b.txt", "bee");
    if (f.format == ArchiveFormat::Rar)
      test::rar::make_rar_of(dir / "src", dir / f.archive, "", {"a.txt", "sub"});
    else
      ASSERT_EQ(test::run(f.command, dir.path()), 0);
    const fs::path archive = dir / f.archive;
    ASSERT_EQ(format::detect(archive).value_or(std::nullopt), f.format);

    EXPECT_EQ(opens_of([&] { ASSERT_TRUE(read::list(archive, std::nullopt)); }), 1u) << "list";
    EXPECT_EQ(opens_of([&] { ASSERT_TRUE(read::test(archive, std::nullopt, Job::create())); }), 1u) << "test";
    EXPECT_EQ(opens_of([&] {
                ASSERT_TRUE(read::extract(archive, dir / "out", ExtractOptions{}, Job::create()));
              }),
              1u)
        << "extract";
    EXPECT_EQ(opens_of([&] { ASSERT_TRUE(read::read_entry(archive, "a.txt", std::nullopt, 1 << 20)); }), 1u)
        << "read_entry";
    EXPECT_EQ(opens_of([&] { ASSERT_TRUE(format::detect(archive)); }), 1u) << "detect";
  }
}

}  // namespace
}  // namespace pz
