// 7z archives whose blocks fail on their own, made by 7zz (files added to an
// archive in turns go into blocks of their own): some blocks encrypted and
// read with a wrong password, damage in an encrypted block after a file of
// one passed, and a block whose coder has no decoder. The test and the
// extraction are compared with what 7zz tests and extracts.
#include <gtest/gtest.h>

#include <algorithm>

#include "read.hpp"
#include "sevenz_craft.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// One `7zz a` of the files named, with its options: each makes blocks of
// its own in x.7z.
struct AddStep {
  std::string options;
  std::string files;
};

fs::path make_in_turns(const TempDir& dir, const std::vector<AddStep>& steps) {
  for (const AddStep& step : steps)
    EXPECT_EQ(test::run("7zz a -t7z -bd -bso0 " + step.options + " ../x.7z " + step.files, dir / "src"), 0);
  return dir / "x.7z";
}

std::string password_option(const std::optional<std::string>& password) {
  return password ? " -p" + test::sh_quote(*password) : " -p-";
}

std::string peer_test(const TempDir& dir, const std::optional<std::string>& password) {
  return test::run_output("7zz t -bd" + password_option(password) + " x.7z 2>&1", dir.path());
}

// What 7zz extracts that it does not name as failing, and those it names.
test::Tree peer_extract(const TempDir& dir, const std::optional<std::string>& password,
                        std::vector<std::string>& failed) {
  const fs::path out = dir / "peer";
  fs::remove_all(out);
  failed = test::peer_failures(test::run_output(
      "7zz x -bd -y" + password_option(password) + " -o" + test::sh_quote(out.string()) + " x.7z 2>&1", dir.path()));
  test::Tree tree = test::snapshot(out);
  for (const auto& name : failed) tree.erase(name);
  return tree;
}

ExtractOptions with(std::optional<std::string> password, bool keep_going) {
  ExtractOptions options;
  options.password = std::move(password);
  options.keep_going = keep_going;
  return options;
}

// Plain text in a.txt and c.txt, random bytes in b.bin and b2.bin, d/e.txt.
void write_sources(const TempDir& dir) {
  const fs::path src = dir / "src";
  test::write_file(src / "a.txt", std::string(3000, 'a'));
  test::write_file(src / "b.bin", test::pseudo_random(30000, 2));
  test::write_file(src / "b2.bin", test::pseudo_random(20000, 3));
  test::write_file(src / "c.txt", std::string(2000, 'c'));
  test::write_file(src / "d" / "e.txt", "e\n");
}

// Plain blocks with one encrypted block among them, read with a wrong
// password: the encrypted block's failure is the wrong password, which ends
// the test and the extraction, as 7zz names it; the right one reads it all.
TEST(SevenZMixedEncryption, AWrongPasswordFailsAtTheEncryptedBlock) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  write_sources(dir);
  const fs::path archive =
      make_in_turns(dir, {{"", "a.txt c.txt"}, {"-psecret -mhe=off", "b.bin"}, {"", "d"}});
  const std::string peer_wrong = peer_test(dir, "wrong");
  ASSERT_EQ(test::peer_failures(peer_wrong), std::vector<std::string>{"b.bin"}) << peer_wrong;
  ASSERT_NE(peer_wrong.find("Wrong password"), std::string::npos) << peer_wrong;

  auto tested = read::test(archive, "wrong", Job::create());
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().kind, CoreError::Kind::WrongPassword);
  for (bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going ? "keep_going" : "strict");
    auto extracted = read::extract(archive, dir / (keep_going ? "kept" : "strict"), with("wrong", keep_going),
                                   Job::create());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, CoreError::Kind::WrongPassword);
  }

  // The right password: every file passes and comes out as 7zz extracts it.
  auto right = read::test(archive, "secret", Job::create());
  ASSERT_TRUE(right) << right.error().display();
  EXPECT_EQ(right->ok, 4u);
  EXPECT_TRUE(right->bad.empty());
  std::vector<std::string> peer_failed;
  const test::Tree peer = peer_extract(dir, "secret", peer_failed);
  ASSERT_TRUE(peer_failed.empty());
  auto extracted = read::extract(archive, dir / "right", with("secret", false), Job::create());
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_EQ(test::snapshot(dir / "right"), peer);
}

// Damage read with the right password: in the first encrypted file it may
// be a wrong password (7zz asks the same); in a plain block, or after an
// encrypted file passed, it is that file's damage, and the rest is read.
TEST(SevenZMixedEncryption, DamageIsTheFilesOwnUnlessNoEncryptedFileHasPassed) {
  PZ_REQUIRE_TOOL("7zz");
  struct Case {
    const char* damaged;
    bool encrypted;
    bool wrong_password;
  };
  for (const Case& c : {Case{"a.txt", false, false}, Case{"b2.bin", true, false}, Case{"b.bin", true, true}}) {
    SCOPED_TRACE(std::string("damage in ") + c.damaged);
    TempDir dir;
    write_sources(dir);
    // Stored, so that the flipped byte fails only its file's checksum.
    const fs::path archive = make_in_turns(
        dir, {{"-m0=Copy", "a.txt"}, {"-psecret -mhe=off -ms=off -m0=Copy", "b.bin b2.bin"}, {"", "c.txt d"}});
    test::damage(archive, c.damaged);
    const std::string peer = peer_test(dir, "secret");
    ASSERT_EQ(test::peer_failures(peer), std::vector<std::string>{c.damaged}) << peer;

    auto tested = read::test(archive, "secret", Job::create());
    auto kept = read::extract(archive, dir / "kept", with("secret", true), Job::create());
    auto strict = read::extract(archive, dir / "strict", with("secret", false), Job::create());
    // The preview reads the one file: damage in an encrypted one may be a
    // wrong password.
    auto preview = read::read_entry(archive, c.damaged, "secret", 1 << 20);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().kind, c.encrypted ? CoreError::Kind::WrongPassword : CoreError::Kind::Corrupt);
    if (c.wrong_password) {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().kind, CoreError::Kind::WrongPassword);
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().kind, CoreError::Kind::WrongPassword);
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().kind, CoreError::Kind::WrongPassword);
      continue;
    }
    ASSERT_TRUE(tested) << tested.error().display();
    EXPECT_EQ(tested->ok, 4u);
    const std::vector<std::pair<std::string, std::string>> bad{{c.damaged, "a file's checksum does not match"}};
    EXPECT_EQ(tested->bad, bad);

    std::vector<std::string> peer_failed;
    const test::Tree peer_tree = peer_extract(dir, "secret", peer_failed);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(test::failed_names(*kept), peer_failed);
    EXPECT_EQ(test::snapshot(dir / "kept"), peer_tree);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, CoreError::Kind::Corrupt);
    EXPECT_EQ(strict.error().subject, c.damaged);
  }
}

// Changes the method of the coder of the `block`-th of x.7z's one-coder
// LZMA2 blocks (its header stored plain) to the id 7F, which no reader
// knows, and mends the header's checksums.
void give_block_an_unknown_method(const fs::path& archive, std::size_t block) {
  namespace craft = test::sevenz_craft;
  std::string bytes = test::read_file(archive);
  craft::Bytes start(bytes.begin(), bytes.begin() + 32);
  std::uint64_t offset = 0, size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = offset << 8 | static_cast<std::uint8_t>(start[12 + i]);
    size = size << 8 | static_cast<std::uint8_t>(start[20 + i]);
  }
  ASSERT_LE(32 + offset + size, bytes.size());
  craft::Bytes header(bytes.begin() + static_cast<std::ptrdiff_t>(32 + offset),
                      bytes.begin() + static_cast<std::ptrdiff_t>(32 + offset + size));
  ASSERT_EQ(header[0], sevenz::prop::kHeader) << "the header is stored encoded";
  // A folder of one coder: 1 coder, flags 0x21 (a one-byte id with
  // properties), LZMA2's id 0x21, one byte of properties.
  const craft::Bytes coder{0x01, 0x21, 0x21, 0x01};
  std::vector<std::size_t> found;
  for (auto at = std::search(header.begin(), header.end(), coder.begin(), coder.end()); at != header.end();
       at = std::search(at + 1, header.end(), coder.begin(), coder.end()))
    found.push_back(static_cast<std::size_t>(at - header.begin()));
  ASSERT_GT(found.size(), block);
  header[found[block] + 2] = 0x7F;
  craft::put_le(start, 28, craft::crc32(header), 4);
  craft::put_le(start, 8, libdeflate_crc32(0, start.data() + 12, 20), 4);
  std::copy(start.begin(), start.end(), bytes.begin());
  std::copy(header.begin(), header.end(), bytes.begin() + static_cast<std::ptrdiff_t>(32 + offset));
  test::write_file(archive, bytes);
}

struct UnreadableCase {
  const char* label;
  std::size_t size;  // of each file
  // The block of b.bin: RISC-V, which 7zz reads and this reader does not,
  // or the id 7F, which neither reads.
  bool unknown_to_7zz;
  const char* message;
};

// The files of the block that cannot be decoded fail with the method, each
// on its own; the blocks before and after it are read, as 7zz reads them.
void expect_unreadable_block_passed_over(const UnreadableCase& c) {
  SCOPED_TRACE(c.label);
  TempDir dir;
  const fs::path src = dir / "src";
  test::write_file(src / "a.txt", std::string(c.size, 'a'));
  test::write_file(src / "b.bin", test::pseudo_random(c.size, 2));
  test::write_file(src / "c.txt", std::string(c.size, 'c'));
  test::write_file(src / "d" / "e.txt", "e\n");
  fs::path archive;
  if (c.unknown_to_7zz) {
    archive = make_in_turns(dir, {{"-mhc=off -ms=off -m0=LZMA2", "a.txt b.bin c.txt d"}});
    give_block_an_unknown_method(archive, 1);
  } else {
    archive = make_in_turns(dir, {{"-mhc=off", "a.txt c.txt d"}, {"-mhc=off -mf=RISCV", "b.bin"}});
  }
  std::vector<std::string> peer_failed;
  const test::Tree peer = peer_extract(dir, std::nullopt, peer_failed);
  EXPECT_EQ(peer_failed, c.unknown_to_7zz ? std::vector<std::string>{"b.bin"} : std::vector<std::string>{});
  test::Tree expected = peer;
  expected.erase("b.bin");
  const std::vector<std::pair<std::string, std::string>> bad{{"b.bin", c.message}};

  auto tested = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(tested->ok, 3u);
  EXPECT_EQ(tested->bad, bad);

  auto kept = read::extract(archive, dir / "kept", with(std::nullopt, true), Job::create());
  ASSERT_TRUE(kept) << kept.error().display();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().name, "b.bin");
  EXPECT_EQ(kept->front().message, c.message);
  EXPECT_EQ(test::snapshot(dir / "kept"), expected);

  // Without keep_going the first failure ends it.
  auto strict = read::extract(archive, dir / "strict", with(std::nullopt, false), Job::create());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, CoreError::Kind::Other);
  EXPECT_TRUE(strict.error().display().starts_with(c.message)) << strict.error().display();
  EXPECT_EQ(strict.error().subject, "b.bin");

  // A selection without it does not meet it.
  ExtractOptions only_c = with(std::nullopt, false);
  only_c.only = std::vector<std::string>{"c.txt"};
  auto selected = read::extract(archive, dir / "selected", only_c, Job::create());
  ASSERT_TRUE(selected) << selected.error().display();
  EXPECT_EQ(test::snapshot(dir / "selected"), (test::Tree{{"c.txt", peer.at("c.txt")}}));
}

TEST(SevenZUnreadableBlock, ItsFilesFailAndTheOtherBlocksAreRead) {
  PZ_REQUIRE_TOOL("7zz");
  const UnreadableCase cases[] = {
      {"RISC-V block last", 5000, false, "compression method not supported: RISC-V"},
      {"unknown method in the middle block", 5000, true, "compression method not supported: 7F"},
  };
  for (const auto& c : cases) expect_unreadable_block_passed_over(c);
}

// Enough data to be decoded ahead on a thread: the block that cannot be
// decoded is passed over there too.
TEST(SevenZUnreadableBlock, DecodedAheadTheBlocksAfterItAreRead) {
  PZ_REQUIRE_TOOL("7zz");
  expect_unreadable_block_passed_over(
      {"unknown method in the middle block, 1 MiB files", 1 << 20, true, "compression method not supported: 7F"});
}

}  // namespace
}  // namespace pz
