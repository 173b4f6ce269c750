/*
 * Tests the archive query helpers: the base name taken from an archive path, choosing a free path,
 * suggesting an archive name, printing a listing as JSON text, and detecting a format. Some tests
 * call the helpers directly. Others go through invoke on an AppState, which dispatches the command
 * and waits for its single answer. Files for these tests are made inside a TempDir.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "archive_queries.hpp"
#include "command_harness.hpp"
#include "json_text.hpp"
#include "paths.hpp"
#include "test_support.hpp"

namespace pz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pz::test::TempDir;
using pz::test::write_file;

// Known archive suffixes are stripped whatever their case, including stacked ones and numbered
// volumes, but only at the very end, so file.tar.gz.bak keeps its inner suffixes. A trailing slash
// is ignored and a trailing dot dropped. ".ZIP" leaves an empty name, while "", "/" and ".." fall
// back to Extracted. A byte that is not UTF-8 is replaced, as the last case expects.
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

// The number goes after the full name, extension included, and starts at 2, skipping numbers
// already taken. With a.txt and a.txt (2) present, the answer is a.txt (3).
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
  // A name with a NUL names nothing (the system would stop at "a.txt").
  const fs::path nul = dir / std::string("a.txt\0x", 7);
  EXPECT_EQ(free_path(nul), nul);
}

// For one source the suggestion is the source path plus the format's suffix, stepped to (2) once
// that file exists. The format may also be an object keyed by the format name with a null value.
// An empty sources array fails the argument check with a plain-text error.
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

// The listing's text is what the JSON library prints for the same value,
// whatever the names hold.
TEST(ListingJsonText, SameAsTheJsonLibraryPrints) {
  // The names cover quotes, backslashes, control bytes, an embedded NUL, valid multibyte text and
  // byte sequences that are not UTF-8. The hand-written printer must match the library on every
  // one of them.
  std::vector<std::string> names = {
      "",           "a.txt",          "docs/",          "say \"hi\".txt", "back\\slash", "tab\there",
      "nl\nx",      std::string("nul\0x", 5), "\x01\x1f\x7f", "caf\xC3\xA9/\xE6\x97\xA5.txt", "bad\xFF\xFEname", "cut\xE6\x97",
      "/slash/",    "emoji \xF0\x9F\x98\x80",
      // escapes inside UTF-8 text, and at either end
      "\xC3\xA9 \"q\" \\ \b\f\r\t\n\x1b \xE6\x97\xA5", "\"start", "end\\", "\x7f\xC2\x80\xC2\x9f",
      // not UTF-8: overlong, surrogate, past U+10FFFF, stray continuation, cut short, mixed with escapes
      "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80x", "x\xF0\x9F\x98", "\xE6\x97\"\n\xC3\xA9\xFF"};
  Listing listing;
  std::string controls;
  // Adds one more name made of every byte value below 0x20.
  for (char c = 0; c < 0x20; ++c) controls += c;
  names.push_back(controls);
  listing.format = ArchiveFormat::TarZst;
  listing.encrypted = true;
  // archive_size is the largest uint64 and packed counts down from UINT64_MAX, so every number
  // must print in full.
  listing.archive_size = 18'446'744'073'709'551'615ull;
  std::uint64_t n = 0;
  for (const auto& name : names) {
    // The fields vary with n so that neighbouring entries differ. For example, n = 3 gives size
    // 3000, packed UINT64_MAX - 3, is_dir false and encrypted true.
    listing.entries.push_back(Entry{name, n * 1000, UINT64_MAX - n, n % 2 == 0, n % 3 == 0});
    ++n;
  }
  // Both values of solid are printed. ordered_json keeps the expected keys in the listing's
  // declared order instead of sorting them.
  for (bool solid : {false, true}) {
    listing.solid = solid;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const Entry& e : listing.entries)
      entries.push_back({{"path", e.path}, {"size", e.size}, {"packed", e.packed}, {"is_dir", e.is_dir},
                         {"encrypted", e.encrypted}});
    const nlohmann::ordered_json want = {{"format", format_name(listing.format)}, {"entries", entries},
                                         {"encrypted", listing.encrypted}, {"solid", listing.solid},
                                         {"archive_size", listing.archive_size}};
    EXPECT_EQ(listing_json_text(listing), json_text(want));
  }
  // A default Listing prints as zip, with no entries, false flags and a zero size.
  EXPECT_EQ(listing_json_text(Listing{}),
            R"({"format":"zip","entries":[],"encrypted":false,"solid":false,"archive_size":0})");
}

// detect_format answers JSON null, not an error, both for a missing path and for unknown content.
// The first bytes of a gzip stream are enough for it to answer gz.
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
