#include <filesystem>

#include <gtest/gtest.h>

#include "archive_queries.hpp"
#include "command_harness.hpp"
#include "paths.hpp"
#include "test_support.hpp"

namespace pz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pz::test::TempDir;
using pz::test::write_file;

TEST(ArchiveBaseName, SuffixesStemsAndNoName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/set.7z.001", "set"},
      {"/x/Movie.Part.TAR.ZST", "Movie.Part"},
      {"pack.tgz", "pack"},
      {"Backup.TAR.GZ", "Backup"},
      {"/x/file.tar.gz.bak", "file.tar.gz"},
      {"README", "README"},
      {".hidden", ".hidden"},
      {".ZIP", ""},
      {"/x/a.zip.001", "a"},
      {"/x/photos.zip/", "photos"},
      {"note.", "note"},
      {"..", "Extracted"},
      {"/x/..", "Extracted"},
      {"/", "Extracted"},
      {"", "Extracted"},
      {"/x/bad\xFF.rar", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(archive_base_name(path), want) << path;
}

TEST(FreePath, NumbersAfterTheWholeName) {
  TempDir dir;
  EXPECT_EQ(free_path(dir / "a.txt"), dir / "a.txt");
  write_file(dir / "a.txt", "");
  write_file(dir / "a.txt (2)", "");
  EXPECT_EQ(free_path(dir / "a.txt"), dir / "a.txt (3)");
  fs::create_directory(dir / "Photos");
  EXPECT_EQ(free_path(dir / "Photos"), dir / "Photos (2)");
  // A dangling link counts as free.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(free_path(dir / "dangling"), dir / "dangling");
}

TEST(SuggestArchiveName, SingleFileFormatsNameAfterTheWholeFile) {
  AppState state({});
  TempDir dir;
  const std::string report = (dir / "report.txt").string();
  write_file(report, "r");
  test::expect_json(test::invoke(state, "suggest_archive_name", {{"sources", {report}}, {"format", "gz"}}),
                    json(report + ".gz").dump());
  write_file(report + ".gz", "");
  test::expect_json(test::invoke(state, "suggest_archive_name", {{"sources", {report}}, {"format", {{"gz", nullptr}}}}),
                    json(report + ".gz (2)").dump());
  test::expect_text_error(
      test::invoke(state, "suggest_archive_name", {{"sources", json::array()}, {"format", "zip"}}),
      "invalid args `sources` for command `suggest_archive_name`: invalid length 0, expected at least one path");
}

TEST(DetectFormat, NullForMissingOrUnknownFiles) {
  AppState state({});
  TempDir dir;
  test::expect_json(test::invoke(state, "detect_format", {{"path", (dir / "missing").string()}}), "null");
  write_file(dir / "plain.txt", "just some text, not an archive");
  test::expect_json(test::invoke(state, "detect_format", {{"path", (dir / "plain.txt").string()}}), "null");
  write_file(dir / "a.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  test::expect_json(test::invoke(state, "detect_format", {{"path", (dir / "a.gz").string()}}), "\"gz\"");
}

}  // namespace
}  // namespace pz::app
