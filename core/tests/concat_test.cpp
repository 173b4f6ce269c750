#include <gtest/gtest.h>

#include "concat.hpp"
#include "test_support.hpp"

namespace pz::concat {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::vector<std::string> names(const std::optional<std::vector<fs::path>>& parts) {
  std::vector<std::string> out;
  if (parts)
    for (const auto& p : *parts) out.push_back(p.filename().string());
  return out;
}

TEST(VolumeParts, NamingRules) {
  TempDir dir;
  for (const char* n : {"backup.zip.001", "backup.zip.002", "backup.zip.003", "gap.001", "gap.003",
                        "backup.zip.01", "backup.zip.1a2"})
    write_file(dir / n, "x");
  for (int i = 1; i <= 12; ++i) write_file(dir / part_name("wide", i, 4), "x");

  struct Case {
    std::string arg;
    std::vector<std::string> want;
  } cases[] = {
      {"backup.zip.001", {"backup.zip.001", "backup.zip.002", "backup.zip.003"}},
      {"backup.zip.003", {"backup.zip.001", "backup.zip.002", "backup.zip.003"}},
      {"backup.zip.002", {"backup.zip.001", "backup.zip.002", "backup.zip.003"}},
      {"backup.zip.01", {}},
      {"backup.zip.1a2", {}},
      {"gap.003", {"gap.001"}},
      {"nothing.001", {}},
      {"wide.0005", {"wide.0001", "wide.0002", "wide.0003", "wide.0004", "wide.0005", "wide.0006", "wide.0007",
                     "wide.0008", "wide.0009", "wide.0010", "wide.0011", "wide.0012"}},
      {"noext", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(volume_parts(dir / c.arg)), c.want) << c.arg;
  EXPECT_EQ(volume_parts(dir / "backup.zip.001")->front(), dir / "backup.zip.001");
}

TEST(VolumeParts, NumbersPastTheWidthKeepAllDigits) {
  EXPECT_EQ(part_name("backup", 1000, 3), "backup.1000");
  EXPECT_EQ(part_name("backup", 7, 3), "backup.007");
  EXPECT_EQ(part_name("backup", 7, 4), "backup.0007");
}

TEST(VolumeParts, BareNameLooksInCurrentFolder) {
  TempDir dir;
  write_file(dir / "rel.001", "x");
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto parts = volume_parts("rel.002");
  fs::current_path(old);
  ASSERT_TRUE(parts);
  EXPECT_EQ((*parts)[0], fs::path("rel.001"));
}

TEST(JoinedName, DropsLastExtension) {
  EXPECT_EQ(joined_name("/a/backup.zip.001"), fs::path("/a/backup.zip"));
  EXPECT_EQ(joined_name("/a/noext"), fs::path("/a/noext"));
  EXPECT_EQ(joined_name("plain"), fs::path("plain"));
}

ConcatReader open_parts(const TempDir& dir, std::vector<std::string> contents) {
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    paths.push_back(dir / part_name("set", i + 1));
    write_file(paths.back(), contents[i]);
  }
  auto r = ConcatReader::open(paths);
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(ConcatReader, ReadsAcrossEmptyPartsWithoutCrossingBoundaries) {
  TempDir dir;
  auto r = open_parts(dir, {"0123456789", "", "abcde"});
  EXPECT_EQ(r.len(), 15u);
  std::vector<std::uint8_t> buf(100);
  ASSERT_TRUE(r.seek(io::SeekFrom::start(7)));
  EXPECT_EQ(*r.read(buf), 3u);  // stops at the end of the first part
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "789");
  EXPECT_EQ(*r.read(buf), 5u);  // the empty part is stepped over
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "abcde");
  EXPECT_EQ(*r.read(buf), 0u);
  ASSERT_TRUE(r.seek(io::SeekFrom::start(10)));
  EXPECT_EQ(*r.read(buf), 5u);
  EXPECT_EQ(buf[0], 'a');

  std::vector<std::uint8_t> all;
  ASSERT_TRUE(r.rewind());
  ASSERT_TRUE(io::read_to_end(r, all));
  EXPECT_EQ(std::string(all.begin(), all.end()), "0123456789abcde");
}

TEST(ConcatReader, SeekRules) {
  TempDir dir;
  auto empty = open_parts(dir, {});
  EXPECT_EQ(empty.len(), 0u);
  auto e = empty.seek(io::SeekFrom::current(-1));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "seek before start");
  EXPECT_EQ(e.error().kind, io::ErrorKind::InvalidInput);

  auto r = open_parts(dir, {"0123456789", "abcde"});
  ASSERT_TRUE(r.seek(io::SeekFrom::start(4)));
  EXPECT_FALSE(r.seek(io::SeekFrom::end(-16)));
  EXPECT_EQ(r.pos(), 4u);
  EXPECT_FALSE(r.seek(io::SeekFrom::current(-5)));
  EXPECT_EQ(*r.stream_position(), 4u);
  EXPECT_EQ(*r.stream_len(), 15u);
  EXPECT_EQ(r.pos(), 4u);
  EXPECT_EQ(*r.seek(io::SeekFrom::end(-1)), 14u);
  EXPECT_EQ(*r.seek(io::SeekFrom::end(10)), 25u);
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(*r.read(buf), 0u);
  ASSERT_TRUE(r.seek_relative(-25));
  EXPECT_EQ(r.pos(), 0u);
}

TEST(ConcatReader, MissingPartIsTheSystemError) {
  TempDir dir;
  write_file(dir / "a.001", "x");
  auto r = ConcatReader::open({dir / "a.001", dir / "a.002"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pz::concat
