// The 7z paths of listing, test and preview at their edges: passwords,
// damage, the preview limit, cancellation.
#include <gtest/gtest.h>

#include "read.hpp"
#include "sevenz/sevenz_format.hpp"
#include "sevenz_read_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using K = CoreError::Kind;

// A 7z archive of the source tree made by 7zz with `options`.
fs::path make_7z(const TempDir& dir, const std::string& options, const std::string& name = "x.7z") {
  // Builds the source tree only once per directory; later calls put their archives over the same
  // tree.
  if (!fs::exists(dir / "src")) test::make_source_tree(dir.path());
  // The name is quoted for the shell, and the options go after `src` on the command line.
  EXPECT_EQ(test::run("7zz a -t7z -bd -bso0 " + test::sh_quote(name) + " src " + options, dir.path()), 0);
  return dir / name;
}

void flip_byte(const fs::path& p, std::uint64_t offset) {
  std::string bytes = test::read_file(p);
  ASSERT_LT(offset, bytes.size());
  // XOR with 0x55 always changes the byte. The ASSERT above only returns from this helper.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x55);
  test::write_file(p, bytes);
}

template <class T>
K kind_of(const CoreResult<T>& r) {
  // Success reads as Other, a kind no case here expects, so an unexpected success fails the
  // comparison.
  return r ? K::Other : r.error().kind;
}

// With -mhe=off the names are in the clear, so listing needs no password while test and preview
// do. With -mhe=on listing needs one too. An empty password counts as no password in both
// archives.
TEST(SevenZRead, PasswordsOfListTestAndPreview) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  const fs::path data_only = make_7z(dir, "-psecret -mhe=off", "data.7z");
  const fs::path whole = make_7z(dir, "-psecret -mhe=on", "whole.7z");
  struct Case {
    fs::path archive;
    std::optional<std::string> password;
    std::optional<K> list, test, preview;  // none: succeeds
  } cases[] = {
      {data_only, std::nullopt, {}, K::NeedPassword, K::NeedPassword},
      {data_only, "", {}, K::NeedPassword, K::NeedPassword},
      {data_only, "wrong", {}, K::WrongPassword, K::WrongPassword},
      {data_only, "secret", {}, {}, {}},
      {whole, std::nullopt, K::NeedPassword, K::NeedPassword, K::NeedPassword},
      {whole, "", K::NeedPassword, K::NeedPassword, K::NeedPassword},
      {whole, "wrong", K::WrongPassword, K::WrongPassword, K::WrongPassword},
      {whole, "secret", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.filename().string() + " with " + c.password.value_or("(none)"));
    auto listing = read::list(c.archive, c.password);
    if (c.list) {
      EXPECT_EQ(kind_of(listing), *c.list);
    } else {
      ASSERT_TRUE(listing) << listing.error().display();
      // Even a listing made without the password marks the archive and every entry as encrypted.
      EXPECT_TRUE(listing->encrypted);
      for (const auto& e : listing->entries) EXPECT_TRUE(e.encrypted) << e.path;
    }
    auto report = read::test(c.archive, c.password, Job::create());
    if (c.test) {
      EXPECT_EQ(kind_of(report), *c.test);
    } else {
      ASSERT_TRUE(report) << report.error().display();
      // All six entries of the source tree pass.
      EXPECT_EQ(report->ok, 6u);
    }
    auto bytes = read::read_entry(c.archive, "src/a.txt", c.password, 1 << 20);
    if (c.preview) {
      EXPECT_EQ(kind_of(bytes), *c.preview);
    } else {
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), test::read_file(dir / "src" / "a.txt"));
    }
  }
}

// The second command adds an encrypted folder to the plain archive. All four entries, the two
// folders and two files, are then expected to read as encrypted, the plain ones included.
TEST(SevenZRead, OneAesBlockMarksEveryEntryEncrypted) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::write_file(dir / "plain" / "a.txt", "not encrypted");
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 x.7z plain", dir.path()), 0);
  test::write_file(dir / "secret" / "b.txt", "encrypted");
  ASSERT_EQ(test::run("7zz a -t7z -bd -bso0 -psecret -mhe=off x.7z secret", dir.path()), 0);
  auto listing = read::list(dir / "x.7z", {});
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->entries.size(), 4u);
  for (const auto& e : listing->entries) EXPECT_TRUE(e.encrypted) << e.path;
}

TEST(SevenZRead, DamagedDataAndHeaders) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  const std::string damaged = "The archive is damaged: ";
  // Stored data: a flipped byte fails that file's checksum; the test goes
  // on and counts the other five files.
  const fs::path stored = make_7z(dir, "-m0=Copy", "stored.7z");
  // Just past the 32-byte signature header; with Copy the byte is stored file data, so exactly one
  // file's checksum fails.
  flip_byte(stored, 32 + 100);
  auto report = read::test(stored, {}, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->bad.size(), 1u);
  EXPECT_EQ(report->bad[0].second, "a file's checksum does not match");
  EXPECT_EQ(report->ok, 5u);

  // Compressed data: whatever the decoder makes of it, each file is either
  // counted or named with its failure.
  const fs::path packed = make_7z(dir, "-m0=LZMA2 -ms=on", "packed.7z");
  // With LZMA2 solid, damage can spread to later files in the block, so only the total of counted
  // and failed entries is fixed.
  flip_byte(packed, 32 + 300);
  report = read::test(packed, {}, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_FALSE(report->bad.empty());
  EXPECT_EQ(report->ok + report->bad.size(), 6u);
  for (const auto& [name, message] : report->bad) EXPECT_TRUE(name.starts_with("src/")) << name << ": " << message;

  // The header: the archive cannot be opened.
  struct HeaderCase {
    const char* label;
    std::function<void(const fs::path&)> damage;
    std::string text;
  } headers[] = {
      {"header byte", [](const fs::path& p) { flip_byte(p, fs::file_size(p) - 5); }, "the checksum of the header does not match"},
      {"start header", [](const fs::path& p) { flip_byte(p, 14); }, "the checksum of the start header does not match"},
      {"signature", [](const fs::path& p) { flip_byte(p, 3); }, "the 7z signature is missing"},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); },
       "the header lies past the end of the archive"},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.label);
    const fs::path p = make_7z(dir, "", std::string(h.label) + ".7z");
    h.damage(p);
    auto listing = read::list(p, {});
    ASSERT_FALSE(listing);
    // With the signature changed the file is not recognised as 7z at all, so test is not tried.
    if (std::string(h.label) == "signature") {
      EXPECT_EQ(listing.error(), CoreError::unsupported());  // no longer detected as 7z
      continue;
    }
    EXPECT_EQ(listing.error(), CoreError::corrupt(h.text));
    // Test does not fail on a damaged header: it reports one bad entry for the header, with the
    // damage prefix added to its description.
    auto r = read::test(p, {}, Job::create());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->ok, 0u);
    ASSERT_EQ(r->bad.size(), 1u);
    EXPECT_EQ(r->bad[0], std::make_pair(std::string("(archive header)"), damaged + h.text));
  }
}

TEST(SevenZRead, PreviewLimitNamesAndEmptyEntries) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  // -ms=on makes the archive solid, so b.bin is read from inside a block.
  const fs::path archive = make_7z(dir, "-ms=on");
  const std::uint64_t size = fs::file_size(dir / "src" / "sub" / "b.bin");
  struct Case {
    std::string entry;
    std::uint64_t max;
    std::optional<CoreError> error;
    std::string want;
  } cases[] = {
      {"src/sub/b.bin", size, {}, test::read_file(dir / "src" / "sub" / "b.bin")},
      {"src/sub/b.bin", size - 1, read::too_large_error(), ""},
      {"src\\sub\\b.bin", size, {}, test::read_file(dir / "src" / "sub" / "b.bin")},
      {"src/sub/deeper/c.txt/", 1 << 20, {}, test::read_file(dir / "src" / "sub" / "deeper" / "c.txt")},
      {"src/empty.txt", 0, {}, ""},
      {"src/emptydir", 0, {}, ""},
      {"src/missing.txt", 1 << 20, CoreError::other("Entry not found"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " at most " + std::to_string(c.max));
    auto bytes = read::read_entry(archive, c.entry, {}, c.max);
    if (c.error) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), *c.error);
    } else {
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.want);
    }
  }
}

TEST(SevenZRead, EmptyArchiveAndCancelledTest) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  // Only a signature header that announces no header at all.
  std::vector<std::uint8_t> empty{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 0x8D, 0x9B, 0xD5, 0x0F};
  empty.resize(32, 0);
  test::write_bytes(dir / "empty.7z", empty);
  auto listing = read::list(dir / "empty.7z", {});
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_FALSE(listing->encrypted);
  auto report = read::test(dir / "empty.7z", {}, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, 0u);
  EXPECT_TRUE(report->bad.empty());

  const fs::path archive = make_7z(dir, "");
  auto job = Job::create();
  // Cancelled before test starts, the whole call fails as cancelled rather than returning a
  // report.
  job->cancel();
  EXPECT_EQ(read::test(archive, {}, job).error(), CoreError::cancelled());
}

// Damage turns into a wrong password only when the data is encrypted, a password was given and no
// data has been seen yet. An I/O error in that state turns into a wrong password too, and
// need-password and cancelled pass through unchanged.
TEST(SevenZRead, PasswordRules) {
  const CoreError damage = CoreError::corrupt("x");
  struct Case {
    CoreError in;
    bool encrypted, password, data_seen;
    CoreError out;
  } cases[] = {
      {damage, true, true, false, CoreError::wrong_password()},
      {damage, true, true, true, damage},
      {damage, true, false, false, damage},
      {damage, false, true, false, damage},
      {CoreError::need_password(), true, true, false, CoreError::need_password()},
      {CoreError::cancelled(), true, true, false, CoreError::cancelled()},
      {CoreError::io("disk full"), true, true, false, CoreError::wrong_password()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read::as_password_error(c.in, c.encrypted, c.password, c.data_seen), c.out) << c.in.display();
  // An invalid-data I/O error from 7z decoding maps to a wrong password.
  EXPECT_EQ(sevenz::core_error(read::sevenz_password_error(io::Error(io::ErrorKind::InvalidData, "bad data"))),
            CoreError::wrong_password());
  const auto corrupt = sevenz::SevenZError::damaged("a file's checksum does not match");
  // With the second flag false, the same checksum failure stays as damage carrying the original
  // description.
  EXPECT_EQ(read::sevenz_error_with_password(corrupt, true, true), CoreError::wrong_password());
  EXPECT_EQ(read::sevenz_error_with_password(corrupt, true, false), CoreError::corrupt(corrupt.description));
  EXPECT_EQ(read::sevenz_error_with_password(sevenz::SevenZError::password_required(), true, true),
            CoreError::need_password());
}

}  // namespace
}  // namespace pz
