// The destination writer when the file system refuses a step of putting an
// entry in place: what was there before is never lost, and nothing of the
// new entry is left under a temporary name.
#include <gtest/gtest.h>

#include <cerrno>

#include "read/destination.hpp"
#include "system_call_faults.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using read::Destination;
using test::Call;
using test::fail_call;
using test::TempDir;

const std::string kIoError = "Input/output error (os error 5)";

// Writes `content` at `name` (Replace), the failures set by `arm` applying
// to the commit; the commit's outcome. Without `unnamed`, the file system
// makes no unnamed files.
io::Status put_failing(Destination& d, const std::string& name, const std::string& content, bool unnamed,
                       const std::function<void()>& arm) {
  test::CallFailures failures;
  if (!unnamed) fail_call(Call::TmpFile, EOPNOTSUPP, 1, 1000);
  auto job = Job::create();
  auto target = d.plan(name, Overwrite::Replace, *job);
  EXPECT_TRUE(target && *target);
  auto file = d.begin_file(**target);
  EXPECT_TRUE(file);
  EXPECT_TRUE(file->write(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  arm();
  return file->commit();
}

// The old entry is a file or a folder; the new file replaces it, and each
// step of the exchange may fail.
TEST(DestinationFaults, ReplacingKeepsWhatWasThereWhenAStepFails) {
  struct Case {
    const char* label;
    bool old_is_folder;
    // Sets the failures; `rename` is the number of the first "no replace"
    // rename that is not the first try of the move (with a named temporary
    // file, that try is one; an unnamed file is linked instead).
    std::function<void(int rename)> arm;
    // The outcome: the new file in place, the old entry kept at its name,
    // or (neither) the old entry kept under a temporary name the error gives.
    enum { New, Old, Elsewhere } outcome;
    std::string error;  // its start; empty for none
  } cases[] = {
      {"nothing fails", false, [](int) {}, Case::New, ""},
      {"the old file cannot be removed", false, [](int) { fail_call(Call::Unlink, EIO); }, Case::Old, kIoError},
      {"nor exchanged back", false,
       [](int) {
         fail_call(Call::Unlink, EIO);
         fail_call(Call::Exchange, EIO, 2);
       },
       Case::Old, kIoError},
      {"nor renamed back", false,
       [](int rename) {
         fail_call(Call::Unlink, EIO);
         fail_call(Call::Exchange, EIO, 2);
         fail_call(Call::NoReplace, EIO, rename);
       },
       Case::Elsewhere, kIoError + "; what was there before is now named .pz-"},
      {"a folder", true, [](int) {}, Case::Old, "Is a directory (os error 21)"},
      {"a folder that cannot be exchanged back", true, [](int) { fail_call(Call::Exchange, EIO, 2); }, Case::Old,
       "Is a directory (os error 21)"},
      {"a folder that cannot be renamed back", true,
       [](int rename) {
         fail_call(Call::Exchange, EIO, 2);
         fail_call(Call::NoReplace, EIO, rename);
       },
       Case::Elsewhere, "Is a directory (os error 21); what was there before is now named .pz-"},
  };
  for (bool unnamed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (unnamed ? "" : ", named temporary file"));
      TempDir dir;
      if (c.old_is_folder) test::write_file(dir / "x/inside.txt", "old");
      else test::write_file(dir / "x", "old");
      auto d = Destination::open(dir.path());
      ASSERT_TRUE(d);
      const auto r = put_failing(*d, "x", "new", unnamed, [&] { c.arm(unnamed ? 1 : 2); });
      const fs::path old_file = c.old_is_folder ? fs::path("x/inside.txt") : fs::path("x");
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      }
      const auto files = test::files_in(dir.path());
      ASSERT_EQ(files.size(), 1u);
      switch (c.outcome) {
        case Case::New: EXPECT_EQ(test::read_file(dir / "x"), "new"); break;
        case Case::Old: EXPECT_EQ(test::read_file(dir.path() / old_file), "old"); break;
        case Case::Elsewhere: {
          // The name the error gives holds the old entry, whole.
          const std::string kept = files[0];
          EXPECT_TRUE(kept.starts_with(".pz-") && kept.ends_with(".tmp")) << kept;
          EXPECT_TRUE(r.error().message().ends_with(kept)) << r.error().message();
          const fs::path moved = c.old_is_folder ? dir / kept / "inside.txt" : dir / kept;
          EXPECT_EQ(test::read_file(moved), "old");
          break;
        }
      }
    }
  }
}

// A file system without "no replace" renames: the new name is linked, and
// the temporary name removed; where that removal fails, the entry fails and
// leaves nothing.
TEST(DestinationFaults, LinkInPlaceOfANoReplaceRename) {
  struct Case {
    const char* label;
    bool unlink_fails;
  } cases[] = {{"the temporary name goes", false}, {"it cannot go", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto d = Destination::open(dir.path());
    ASSERT_TRUE(d);
    const auto r = put_failing(*d, "n.txt", "new", false, [&] {
      fail_call(Call::NoReplace, EINVAL, 1, 1000);
      if (c.unlink_fails) fail_call(Call::Unlink, EIO);
    });
    if (c.unlink_fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kIoError);
      EXPECT_TRUE(test::files_in(dir.path()).empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"n.txt"});
      EXPECT_EQ(test::read_file(dir / "n.txt"), "new");
    }
  }
}

// Where the file system makes no unnamed files, files are written under a
// temporary name, with the same outcomes.
TEST(DestinationFaults, WithoutUnnamedFilesATemporaryNameServes) {
  TempDir dir;
  test::CallFailures failures;
  fail_call(Call::TmpFile, EOPNOTSUPP, 1, 1000);
  auto d = Destination::open(dir.path());
  ASSERT_TRUE(d);
  auto job = Job::create();
  auto put = [&](const std::string& name, const std::string& content, Overwrite policy) -> std::string {
    auto target = d->plan(name, policy, *job);
    EXPECT_TRUE(target);
    if (!target || !*target) return "";
    io::MemReader data(std::vector<std::uint8_t>(content.begin(), content.end()));
    EXPECT_TRUE(d->write_file(**target, data, *job));
    return (*target)->path();
  };
  EXPECT_EQ(put("a.txt", "one", Overwrite::Replace), "a.txt");
  EXPECT_EQ(put("a.txt", "two", Overwrite::Replace), "a.txt");
  EXPECT_EQ(put("a.txt", "three", Overwrite::Skip), "");
  EXPECT_EQ(put("a.txt", "four", Overwrite::Rename), "a (2).txt");
  {
    auto target = d->plan("a.txt", Overwrite::Replace, *job);
    auto file = d->begin_file(**target);
    ASSERT_TRUE(file);
    const std::vector<std::uint8_t> piece(1000, 'p');
    ASSERT_TRUE(file->write(piece));
    // Seen on disk while it is written, unlike an unnamed file.
    EXPECT_EQ(test::files_in(dir.path()).size(), 3u);
  }  // dropped
  EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"a (2).txt", "a.txt"}));
  EXPECT_EQ(test::read_file(dir / "a.txt"), "two");
  EXPECT_EQ(test::read_file(dir / "a (2).txt"), "four");
}

}  // namespace
}  // namespace pz
