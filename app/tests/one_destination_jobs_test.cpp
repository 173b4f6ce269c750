// Compression jobs that the page starts to one destination at once: both end
// done with a sound archive of their own, under the name each result gives.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "job_fixture.hpp"

namespace pz::app::test {
namespace {

using OneDestinationJobs = JobTest;

constexpr ArchiveFormat kWritten[] = {
    ArchiveFormat::Zip,    ArchiveFormat::SevenZ, ArchiveFormat::Tar, ArchiveFormat::TarGz,
    ArchiveFormat::TarXz,  ArchiveFormat::TarZst, ArchiveFormat::TarBz2, ArchiveFormat::Gz,
    ArchiveFormat::Xz,     ArchiveFormat::Zst,    ArchiveFormat::Bz2,
};

bool single_stream(ArchiveFormat f) {
  return f == ArchiveFormat::Gz || f == ArchiveFormat::Xz || f == ArchiveFormat::Zst || f == ArchiveFormat::Bz2;
}

json compress_req(const fs::path& source, const fs::path& dest, ArchiveFormat format, json split_mb = nullptr) {
  return {{"sources", {str(source)}},
          {"dest", str(dest)},
          {"options", {{"format", std::string(format_name(format))}, {"level", 1}, {"threads", 2}}},
          {"split_mb", std::move(split_mb)}};
}

TEST_F(OneDestinationJobs, TwoJobsAtOnceBothEndWithTheirOwnArchive) {
  for (const ArchiveFormat format : kWritten) {
    SCOPED_TRACE(format_name(format));
    PZ_CASE_REQUIRES_TOOL(pz::test::peer_checker(format));
    const fs::path folder = dir / std::string(format_name(format));
    const bool single = single_stream(format);
    // Each job its own input, recognizable in the archive it makes.
    std::vector<fs::path> sources;
    for (const std::string tag : {"first", "second"}) {
      const fs::path file = single ? folder / (tag + ".bin") : folder / tag / (tag + ".bin");
      write_file(file, pseudo_random(3 << 20, tag.size()) + tag);
      sources.push_back(single ? file : file.parent_path());
    }
    const fs::path dest = folder / ("out." + std::string(format_extension(format)));

    const auto first = test::start_job(state, "start_compress", {{"req", compress_req(sources[0], dest, format)}});
    const auto second = test::start_job(state, "start_compress", {{"req", compress_req(sources[1], dest, format)}});
    const json done[] = {test::wait_for_job(state, first), test::wait_for_job(state, second)};
    std::set<std::string> dests;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(done[i]["state"], "done") << done[i].dump();
      const std::string written = done[i]["result"]["dest"];
      dests.insert(written);
      const std::string tag = i == 0 ? "first" : "second";
      const std::string view = pz::test::peer_view(format, written);
      EXPECT_TRUE(single ? view.ends_with(tag) : view.find(tag + "/" + tag + ".bin") != std::string::npos)
          << written << ": " << view.substr(0, 200);
      EXPECT_EQ(done[i]["result"]["size"], fs::file_size(written));
    }
    const std::string ext(format_extension(format));
    EXPECT_EQ(dests, (std::set<std::string>{str(dest), str(folder / ("out (2)." + ext))}));
  }
}

// Split into volumes, the two archives become two sets of parts.
TEST_F(OneDestinationJobs, TwoSplitJobsAtOnceMakeTwoSets) {
  PZ_REQUIRE_TOOL("7zz");
  const fs::path dest = dir / "out.zip";
  std::vector<std::uint64_t> ids;
  for (const std::string tag : {"first", "second"}) {
    write_file(dir / tag / "data.bin", pseudo_random(3 << 20, tag.size()));
    ids.push_back(test::start_job(state, "start_compress", {{"req", compress_req(dir / tag, dest, ArchiveFormat::Zip, 1)}}));
  }
  std::set<std::string> firsts;
  for (const auto id : ids) {
    const json status = test::wait_for_job(state, id);
    ASSERT_EQ(status["state"], "done") << status.dump();
    const json parts = status["result"]["parts"];
    ASSERT_GE(parts.size(), 3u) << status.dump();
    firsts.insert(parts[0].get<std::string>());
    // 7-Zip opens a split set by its first part.
    EXPECT_EQ(pz::test::run("7zz t " + sh_quote(parts[0].get<std::string>()) + " >/dev/null"), 0) << parts.dump();
  }
  EXPECT_EQ(firsts, (std::set<std::string>{str(dir / "out.zip.001"), str(dir / "out (2).zip.001")}));
  EXPECT_FALSE(fs::exists(dest));
}

// A replace the user confirmed in the save dialog replaces; without it the
// older file stays and the archive takes a free name.
TEST_F(OneDestinationJobs, OnlyAConfirmedReplaceReplaces) {
  PZ_REQUIRE_TOOL("tar");
  write_file(dir / "in/a.txt", "alpha");
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    const fs::path folder = dir / (replace ? "confirmed" : "not-confirmed");
    write_file(folder / "out.tar", "older file");
    json req = compress_req(dir / "in", folder / "out.tar", ArchiveFormat::Tar);
    req["replace"] = replace;
    const json status = test::wait_for_job(state, test::start_job(state, "start_compress", {{"req", req}}));
    ASSERT_EQ(status["state"], "done") << status.dump();
    const fs::path written = status["result"]["dest"].get<std::string>();
    EXPECT_EQ(written, replace ? folder / "out.tar" : folder / "out (2).tar");
    EXPECT_EQ(pz::test::peer_view(ArchiveFormat::Tar, written), "in/\nin/a.txt\n");
    if (!replace) EXPECT_EQ(read_file(folder / "out.tar"), "older file");
  }
}

}  // namespace
}  // namespace pz::app::test
