// A cancellation is known by the error's kind, never by its words: names
// and texts that say "cancelled" or "password" bend no rule.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "pz/read.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using K = CoreError::Kind;
using test::sh_quote;
using test::TempDir;
using test::write_file;

struct Maker {
  const char* what;
  const char* tool;
  const char* ext;
  const char* command;  // run in the folder that holds "cancelled password/", making the archive $A
};

const Maker kMakers[] = {
    {"zip, AES", "7zz", "zip", "7zz a -tzip -psecret -mem=AES256 \"$A\" 'cancelled password' >/dev/null"},
    {"zip, traditional", "zip", "zip", "zip -qr -P secret \"$A\" 'cancelled password'"},
    {"7z", "7zz", "7z", "7zz a -psecret \"$A\" 'cancelled password' >/dev/null"},
    {"7z, names hidden", "7zz", "7z", "7zz a -psecret -mhe=on \"$A\" 'cancelled password' >/dev/null"},
    {"rar", "rar", "rar", "rar a -idq -psecret \"$A\" 'cancelled password'"},
};

TEST(CancelByKind, NamesSayingCancelledAreAWrongPasswordAndNothingElse) {
  for (const Maker& m : kMakers) {
    SCOPED_TRACE(m.what);
    PZ_CASE_REQUIRES_TOOL(m.tool);
    TempDir t;
    write_file(t / "cancelled password/cancelled password.txt", test::pseudo_random(5000, 4));
    const fs::path archive = t / (std::string("Cancelled by the user.") + m.ext);
    ASSERT_EQ(test::run("A=" + sh_quote(archive.string()) + "; " + m.command, t.path()), 0);

    auto tested = read::test(archive, "wrong", Job::create());
    ASSERT_FALSE(tested) << tested->ok;
    EXPECT_EQ(tested.error().kind, K::WrongPassword) << tested.error().display();

    ExtractOptions options;
    options.password = "wrong";
    auto extracted = read::extract(archive, t / "out", options, Job::create());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, K::WrongPassword) << extracted.error().display();

    auto entry = read::read_entry(archive, "cancelled password/cancelled password.txt", "wrong", 1 << 20);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, K::WrongPassword) << entry.error().display();

    // The right password reads it all; a cancel is still a cancel.
    auto right = read::test(archive, "secret", Job::create());
    ASSERT_TRUE(right) << right.error().display();
    EXPECT_TRUE(right->bad.empty());
    auto job = Job::create();
    job->cancel();
    auto cancelled = read::test(archive, "secret", job);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, K::Cancelled);
  }
}

}  // namespace
}  // namespace pz
