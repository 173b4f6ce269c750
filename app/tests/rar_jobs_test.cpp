// RAR archives through the commands and jobs: made at test time with `rar`.
#include <filesystem>

#include <gtest/gtest.h>

#include "job_fixture.hpp"

namespace pz::app::test {
namespace {

using RarJobs = JobTest;

// Builds two RAR archives in the fixture's folder: one with an encrypted listing, and one whose
// stored bytes are damaged before it is repaired.
TEST_F(RarJobs, ListWithAPasswordAndRepairADamagedArchive) {
  PZ_REQUIRE_TOOL("rar");
  write_file(dir / "src/1.txt", "first file\n");
  write_file(dir / "src/2.txt", "MARKERMARKERMARKER\n");
  write_file(dir / "src/3.txt", "third\n");
  // -hpsecret encrypts the headers as well as the data, so even the entry list cannot be read
  // without the password; the archive is written one level up, beside src.
  ASSERT_EQ(run("rar a -idq -hpsecret ../locked.rar 1.txt", dir / "src"), 0);
  test::expect_error_record(test::invoke(state, "list_archive", {{"path", str(dir / "locked.rar")}}),
                            R"({"code":"need-password","message":"This archive is password-protected"})");
  // With the password the same listing succeeds, and its first entry is the only file put in.
  auto listed = test::invoke(state, "list_archive", {{"path", str(dir / "locked.rar")}, {"password", "secret"}});
  ASSERT_TRUE(listed.is_json()) << listed.json();
  EXPECT_EQ(listed.value()["entries"][0]["path"], "1.txt");

  // One flipped bit in the stored data of 2.txt.
  ASSERT_EQ(run("rar a -idq -m0 ../Backup.rar 1.txt 2.txt 3.txt", dir / "src"), 0);
  std::string bytes = read_file(dir / "Backup.rar");
  // -m0 stores the files uncompressed, so 2.txt's marker text appears verbatim in the archive and
  // find locates it; flipping the low bit of the fourth byte damages only that file's data.
  bytes[bytes.find("MARKERMARKER") + 3] ^= 1;
  write_file(dir / "Backup.rar", bytes);

  // The repair extracts what it can beside the archive; 2.txt fails its CRC check and is named
  // under lost, while recovered stays null.
  const auto repair_id = test::start_job(state, "start_repair", {{"path", str(dir / "Backup.rar")}});
  const json salvage = test::job_result(state, repair_id);
  EXPECT_EQ(salvage.dump(), json({{"lost", {"2.txt: The archive is damaged: File CRC error"}},
                                  {"output", str(dir / "Backup (recovered)")},
                                  {"recovered", nullptr}})
                                .dump());
  // The files on either side of the damaged one come back intact, and the damaged one is not
  // written at all.
  EXPECT_EQ(read_file(dir / "Backup (recovered)" / "1.txt"), "first file\n");
  EXPECT_FALSE(fs::exists(dir / "Backup (recovered)" / "2.txt"));
  EXPECT_EQ(read_file(dir / "Backup (recovered)" / "3.txt"), "third\n");
}

}  // namespace
}  // namespace pz::app::test
