// Jobs on 7z archives made at test time with 7zz.
#include <filesystem>

#include <gtest/gtest.h>

#include "job_fixture.hpp"

namespace pz::app::test {
namespace {

using SevenZJobs = JobTest;

// Makes a stored 7z of three files, repairs it whole, then damages the middle file's bytes and
// runs repair and test again.
TEST_F(SevenZJobs, RepairExtractsWhatCanBeReadIntoAFolderOfItsOwn) {
  PZ_REQUIRE_TOOL("7zz");
  write_file(dir / "src" / "first.txt", std::string(4000, '1'));
  write_file(dir / "src" / "second.bin", pz::test::pseudo_random(30000, 3));
  write_file(dir / "src" / "third.txt", std::string(4000, '3'));
  // -m0=Copy stores the data unencoded, so second.bin's bytes can be found in the archive below;
  // -bso0 silences the standard output.
  ASSERT_EQ(run("7zz a -t7z -bd -bso0 -m0=Copy ../Photos.7z first.txt second.bin third.txt", dir / "src"), 0);
  const fs::path archive = dir / "Photos.7z";

  // An undamaged archive repairs with nothing lost, into a fresh "Photos (recovered)" folder whose
  // files match the sources.
  const json sound = test::job_result(state, test::start_job(state, "start_repair", {{"path", str(archive)}}));
  EXPECT_EQ(sound.dump(),
            json({{"lost", json::array()}, {"output", str(dir / "Photos (recovered)")}, {"recovered", nullptr}}).dump());
  EXPECT_EQ(read_file(dir / "Photos (recovered)" / "second.bin"), pz::test::pseudo_random(30000, 3));

  // A flipped byte in second.bin's stored data: that file is lost, the
  // files before and after it are saved, and the test names it alone.
  std::string bytes = read_file(archive);
  // pseudo_random with the same arguments gives the same bytes, so its first 64 bytes mark where
  // second.bin's stored data begins, and 500 bytes on still lies inside that file's 30000.
  const auto at = bytes.find(pz::test::pseudo_random(30000, 3).substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 500] = static_cast<char>(bytes[at + 500] ^ 1);
  write_file(archive, bytes);
  // The first repair's folder is still there, so this one gets the numbered name "Photos
  // (recovered) (2)".
  const json salvage = test::job_result(state, test::start_job(state, "start_repair", {{"path", str(archive)}}));
  EXPECT_EQ(salvage["output"], str(dir / "Photos (recovered) (2)"));
  EXPECT_EQ(salvage["recovered"], nullptr);
  EXPECT_EQ(salvage["lost"].dump(), json::array({"second.bin: a file's checksum does not match"}).dump());
  EXPECT_EQ(read_file(dir / "Photos (recovered) (2)" / "first.txt"), std::string(4000, '1'));
  EXPECT_EQ(read_file(dir / "Photos (recovered) (2)" / "third.txt"), std::string(4000, '3'));
  EXPECT_FALSE(fs::exists(dir / "Photos (recovered) (2)" / "second.bin"));

  // The test job counts the two good files under ok and lists second.bin with its checksum message
  // under bad.
  const json tested = test::job_result(state, test::start_job(state, "start_test", {{"path", str(archive)}}));
  EXPECT_EQ(tested.dump(), json({{"bad", json::array({json::array({"second.bin", "a file's checksum does not match"})})},
                                 {"ok", 2}})
                               .dump());
}

}  // namespace
}  // namespace pz::app::test
