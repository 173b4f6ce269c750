// Compressions that meet at one destination: each writes a partial file of
// its own and none replaces a file it was not asked to replace, so two jobs
// started at once with the same name both end with a sound archive.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "test_support.hpp"
#include "pz/format.hpp"
#include "pz/write.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::files_in;
using test::run;
using test::run_output;
using test::sh_quote;
using test::TempDir;
using test::write_file;

constexpr ArchiveFormat kWritten[] = {
    ArchiveFormat::Zip,    ArchiveFormat::SevenZ, ArchiveFormat::Tar, ArchiveFormat::TarGz,
    ArchiveFormat::TarXz,  ArchiveFormat::TarZst, ArchiveFormat::TarBz2, ArchiveFormat::Gz,
    ArchiveFormat::Xz,     ArchiveFormat::Zst,    ArchiveFormat::Bz2,
};

bool single_stream(ArchiveFormat f) {
  return f == ArchiveFormat::Gz || f == ArchiveFormat::Xz || f == ArchiveFormat::Zst || f == ArchiveFormat::Bz2;
}

// Input `tag` of a compression: a folder tag/ holding tag.bin, or for a
// single stream the file tag.bin alone. Large enough that the two
// compressions are still writing when the other starts.
fs::path make_input(const TempDir& t, const std::string& tag, bool single, std::uint32_t seed) {
  const std::string content = test::pseudo_random(3 << 20, seed) + tag;
  if (single) {
    write_file(t / (tag + ".bin"), content);
    return t / (tag + ".bin");
  }
  write_file(t / tag / (tag + ".bin"), content);
  return t / tag;
}

// The archive holds input `tag` (by name, or for a stream by its last bytes).
bool holds(const std::string& view, const std::string& tag, bool single) {
  return single ? view.ends_with(tag) : view.find(tag + "/" + tag + ".bin") != std::string::npos;
}

TEST(OneDestination, TwoCompressionsAtOnceKeepBothArchives) {
  for (const ArchiveFormat format : kWritten) {
    SCOPED_TRACE(format_name(format));
    PZ_CASE_REQUIRES_TOOL(test::peer_checker(format));
    TempDir t;
    const bool single = single_stream(format);
    const fs::path in_a = make_input(t, "first", single, 1), in_b = make_input(t, "second", single, 2);
    const std::string ext(format_extension(format));
    const fs::path dest = t / ("out." + ext);

    CompressOptions options;
    options.format = format;
    options.level = 1;
    options.threads = 2;
    std::barrier start(2);
    CoreResult<fs::path> a, b;
    std::thread first([&] {
      start.arrive_and_wait();
      a = write::compress({in_a}, dest, options, Job::create());
    });
    std::thread second([&] {
      start.arrive_and_wait();
      b = write::compress({in_b}, dest, options, Job::create());
    });
    first.join();
    second.join();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b) << b.error().display();

    // One took the name, the other the first numbered one beside it.
    const fs::path numbered = t / ("out (2)." + ext);
    EXPECT_TRUE((*a == dest && *b == numbered) || (*a == numbered && *b == dest)) << *a << " " << *b;
    const std::string view_a = test::peer_view(format, *a), view_b = test::peer_view(format, *b);
    EXPECT_TRUE(holds(view_a, "first", single)) << view_a.substr(0, 200);
    EXPECT_TRUE(holds(view_b, "second", single)) << view_b.substr(0, 200);
    // No partial file is left.
    for (const auto& name : files_in(t.path())) EXPECT_EQ(name.find("partial"), std::string::npos) << name;
  }
}

// What stood there before stays: an older archive at the destination and a
// partial file another compression is writing (or a crash left).
TEST(OneDestination, FilesAlreadyThereAreLeftAlone) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir t;
  write_file(t / "in/a.txt", "alpha");
  write_file(t / "out.zip", "older archive");
  write_file(t / "out.zip.partial", "another compression's partial file");
  write_file(t / "out (2).zip", "older archive too");
  CompressOptions options;
  options.format = ArchiveFormat::Zip;
  auto written = write::compress({t / "in"}, t / "out.zip", options, Job::create());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, t / "out (3).zip");
  EXPECT_EQ(run("7zz t " + sh_quote(written->string()) + " >/dev/null"), 0);
  EXPECT_EQ(test::read_file(t / "out.zip"), "older archive");
  EXPECT_EQ(test::read_file(t / "out.zip.partial"), "another compression's partial file");
  EXPECT_EQ(test::read_file(t / "out (2).zip"), "older archive too");
  EXPECT_EQ(files_in(t.path()), (std::vector<std::string>{"in", "out (2).zip", "out (3).zip", "out.zip", "out.zip.partial"}));
}

// A replace the user confirmed replaces; the partial file is still one of
// the compression's own.
TEST(OneDestination, AConfirmedReplaceReplaces) {
  PZ_REQUIRE_TOOL("tar");
  TempDir t;
  write_file(t / "in/a.txt", "alpha");
  write_file(t / "out.tar", "older archive");
  write_file(t / "out.tar.partial", "another compression's partial file");
  CompressOptions options;
  options.format = ArchiveFormat::Tar;
  auto written = write::compress({t / "in"}, t / "out.tar", options, Job::create(), write::AtDestination::Replace);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, t / "out.tar");
  EXPECT_EQ(run_output("tar tf " + sh_quote((t / "out.tar").string())), "in/\nin/a.txt\n");
  EXPECT_EQ(test::read_file(t / "out.tar.partial"), "another compression's partial file");
  EXPECT_EQ(files_in(t.path()), (std::vector<std::string>{"in", "out.tar", "out.tar.partial"}));
}

}  // namespace
}  // namespace pz
