// Archive name suggestion: beside the first input, named after what is
// compressed, with the format's extension, never a taken name.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"
#include "write.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Each case calls suggest_name with its inputs and format and compares the whole path. Read from
// the expected values: the stem is the first input's name with only its last extension dropped
// (backup.tar.gz gives backup.tar). A leading-dot name keeps its whole name. Several inputs take
// their folder's name. A root, or a path ending in "..", falls back to "Archive". An input that
// does not exist still gets a name beside it.
TEST(SuggestName, Cases) {
  TempDir t;
  const fs::path ann = t / "ann";
  write_file(ann / "report.pdf", "r");
  write_file(ann / "backup.tar.gz", "b");
  write_file(ann / ".bashrc", "b");
  write_file(ann / "report.final.pdf", "b");
  write_file(ann / "photos.2023/x.jpg", "x");
  write_file(ann / "photos/x.jpg", "x");
  const struct {
    std::vector<fs::path> inputs;
    ArchiveFormat format;
    fs::path expected;
  } cases[] = {
      {{ann / "report.pdf"}, ArchiveFormat::Zip, ann / "report.zip"},
      {{ann / "photos"}, ArchiveFormat::TarZst, ann / "photos.tar.zst"},
      {{ann / "photos.2023"}, ArchiveFormat::SevenZ, ann / "photos.2023.7z"},
      {{ann / "report.pdf", ann / "backup.tar.gz"}, ArchiveFormat::SevenZ, ann / "ann.7z"},
      {{ann / "backup.tar.gz"}, ArchiveFormat::Zip, ann / "backup.tar.zip"},
      {{ann / "report.final.pdf"}, ArchiveFormat::Gz, ann / "report.final.gz"},
      {{ann / ".bashrc"}, ArchiveFormat::SevenZ, ann / ".bashrc.7z"},
      {{ann / "missing.txt"}, ArchiveFormat::TarBz2, ann / "missing.tar.bz2"},
      {{"/a.txt", "/b.txt"}, ArchiveFormat::Zip, "/Archive.zip"},
      {{"notes.txt"}, ArchiveFormat::Zip, "notes.zip"},
      {{"/"}, ArchiveFormat::Tar, "./Archive.tar"},
      {{ann / "photos/.."}, ArchiveFormat::Xz, ann / "photos/Archive.xz"},
  };
  // The failure message prints the first input and the format's name so a failing row can be told
  // apart.
  for (const auto& c : cases)
    EXPECT_EQ(write::suggest_name(c.inputs, c.format), c.expected) << c.inputs.front() << " " << format_name(c.format);
}

// Each call looks at the folder as it now stands, so the files and folders made between calls
// decide which number comes next.
TEST(SuggestName, CountsUpPastTakenNames) {
  TempDir t;
  write_file(t / "report.pdf", "r");
  EXPECT_EQ(write::suggest_name({t / "report.pdf"}, ArchiveFormat::Zip), t / "report.zip");
  write_file(t / "report.zip", "");
  // report.zip now exists as a regular file, so counting starts at (2).
  EXPECT_EQ(write::suggest_name({t / "report.pdf"}, ArchiveFormat::Zip), t / "report (2).zip");
  // A folder holding the name takes it as much as a file does, pushing the count to (3).
  fs::create_directories(t / "report (2).zip");
  EXPECT_EQ(write::suggest_name({t / "report.pdf"}, ArchiveFormat::Zip), t / "report (3).zip");
  // A dangling link counts as a free name.
  fs::create_symlink(t / "nowhere", t / "report.tar.gz");
  // TarGz gives report.tar.gz, a name that none of the .zip files created above can take.
  EXPECT_EQ(write::suggest_name({t / "report.pdf"}, ArchiveFormat::TarGz), t / "report.tar.gz");
  // A name with a NUL names nothing (the system would stop at "report").
  write_file(t / "report", "");
  // Passing the length 12 keeps the NUL and the bytes after it, which a plain literal would lose
  // at "report". The expected result keeps them too, while the existing file "report" is not
  // treated as taken.
  const std::string nul("report\0x.pdf", 12);
  EXPECT_EQ(write::suggest_name({t / nul}, ArchiveFormat::Zip), t / std::string("report\0x.zip", 12));
}

}  // namespace
}  // namespace pz
