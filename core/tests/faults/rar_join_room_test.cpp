// Where the pieces of a RAR archive are joined: beside them when their folder
// can take the whole set, else in the temporary folder; where neither can,
// the operation says how much room it needs, and nothing is lost.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "rar/piece_join.hpp"
#include "rar_pieces.hpp"
#include "read.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::copies_made_in;
using test::fail_call;
using test::fake_free_room;
using test::OpenCount;
using test::TempDir;

// TMPDIR names `folder` while it lives.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolder() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// The size of the blocks in which the file system at `folder` counts its room.
std::uint64_t block_of(const fs::path& folder) {
  struct statvfs room;
  EXPECT_EQ(::statvfs(folder.c_str(), &room), 0);
  return room.f_frsize;
}

// The room that `size` bytes take there: whole blocks.
std::uint64_t in_blocks(const fs::path& folder, std::uint64_t size) {
  const std::uint64_t block = block_of(folder);
  return (size + block - 1) / block * block;
}

const std::string kNoRoom =
    "Reading this archive needs 1 MiB of free space: its pieces are joined into one file, beside them or in the "
    "temporary folder";

TEST(RarJoinRoom, BesideThePiecesElseInTheTemporaryFolder) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  enum Place { Beside, Temporary, Nowhere };
  struct Case {
    const char* label;
    // Sets the failures, given the pieces' folder, the temporary folder and the set's size.
    std::function<void(const fs::path& set, const fs::path& temp, std::uint64_t size)> arm;
    Place place;
    std::string error;  // when nowhere
  } cases[] = {
      {"room beside", [](auto&, auto&, auto) {}, Beside, ""},
      {"just the room beside", [](auto& set, auto&, auto size) { fake_free_room(set, in_blocks(set, size)); },
       Beside, ""},
      {"a block short beside",
       [](auto& set, auto&, auto size) { fake_free_room(set, in_blocks(set, size) - block_of(set)); }, Temporary, ""},
      {"pieces on a read-only file system", [](auto&, auto&, auto) { fail_call(Call::TmpFile, EROFS); }, Temporary, ""},
      {"pieces in a folder not ours", [](auto&, auto&, auto) { fail_call(Call::TmpFile, EACCES); }, Temporary, ""},
      {"beside fills up while the set is copied", [](auto&, auto&, auto) { fail_call(Call::CopyRange, ENOSPC); },
       Temporary, ""},
      {"beside holds no file this large", [](auto&, auto&, auto) { fail_call(Call::CopyRange, EFBIG); }, Temporary,
       ""},
      {"no room anywhere",
       [](auto& set, auto& temp, auto) {
         fake_free_room(set, 0);
         fake_free_room(temp, 0);
       },
       Nowhere, kNoRoom},
      {"read-only beside, no room in the temporary folder",
       [](auto&, auto& temp, auto) {
         fail_call(Call::TmpFile, EROFS);
         fake_free_room(temp, 0);
       },
       Nowhere, kNoRoom},
      {"both fill up while the set is copied", [](auto&, auto&, auto) { fail_call(Call::CopyRange, ENOSPC, 1, 2); },
       Nowhere, kNoRoom},
      {"read-only everywhere", [](auto&, auto&, auto) { fail_call(Call::TmpFile, EROFS, 1, 2); }, Nowhere,
       "Read-only file system (os error 30)"},
  };
  test::PiecesOfRar set;
  const std::uint64_t size = fs::file_size(set.whole);
  ASSERT_LT(size, 1u << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A set of its own (new files), so that no earlier join serves it.
    TempDir dir;
    fs::create_directory(dir / "set");
    fs::create_directory(dir / "temp");
    for (const fs::path& piece : set.pieces) fs::copy_file(piece, dir / "set" / piece.filename());
    const auto pieces = test::files_in(dir / "set");
    const TemporaryFolder temp(dir / "temp");

    OpenCount count;
    test::CallFailures failures;
    c.arm(dir / "set", dir / "temp", size);
    auto listing = read::list(dir / "set/whole.rar.001", std::nullopt);
    test::clear_call_failures();

    EXPECT_EQ(copies_made_in(count, dir / "set").size(), c.place == Beside ? 1u : 0u);
    EXPECT_EQ(copies_made_in(count, dir / "temp").size(), c.place == Temporary ? 1u : 0u);
    if (c.place == Nowhere) {
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error(), CoreError::io(c.error));
    } else {
      ASSERT_TRUE(listing) << listing.error().display();
      EXPECT_EQ(listing->entries.size(), read::list(set.whole, std::nullopt)->entries.size());
    }
    // Nothing is left or lost in either folder.
    EXPECT_EQ(test::files_in(dir / "set"), pieces);
    EXPECT_TRUE(test::files_in(dir / "temp").empty());
    for (const fs::path& piece : set.pieces)
      EXPECT_EQ(test::read_file(dir / "set" / piece.filename()), test::read_file(piece));
  }
}

TEST(RarJoinRoom, TheRoomNeededIsToldInMiBOrGiB) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1, "1 MiB"},
      {300u << 20, "300 MiB"},
      {(300u << 20) + 1, "301 MiB"},
      {1u << 30, "1.0 GiB"},
      {(1u << 30) + 1, "1.1 GiB"},
      {5ull << 30, "5.0 GiB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(rar::no_room_to_join(bytes).text,
              "Reading this archive needs " + text +
                  " of free space: its pieces are joined into one file, beside them or in the temporary folder");
}

}  // namespace
}  // namespace pz
