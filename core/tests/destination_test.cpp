// The destination writer: names, policies, temporary files, links, bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "read/beneath.hpp"
#include "read/destination.hpp"
#include "read/entry_names.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using read::Destination;
using read::FileMeta;
using read::OnReadError;
using test::TempDir;

// Reports the open error's message as a failed expectation.
read::Destination open_dest(const fs::path& p) {
  auto d = Destination::open(p);
  EXPECT_TRUE(d) << d.error().message();
  return std::move(*d);
}

// A reader over a copy of the string's bytes.
io::MemReader bytes(const std::string& s) { return io::MemReader(std::vector<std::uint8_t>(s.begin(), s.end())); }

// Plans `name` and writes `content` there; returns the path used ("" when skipped).
std::string put(Destination& d, std::string_view name, const std::string& content,
                Overwrite policy = Overwrite::Replace, const FileMeta& meta = {}) {
  // plan yields an error, an empty target (Skip found the name taken) or a target to write. The
  // returned path is the one relative to the destination.
  auto job = Job::create();
  auto target = d.plan(name, policy, *job);
  EXPECT_TRUE(target) << name << ": " << target.error().message();
  if (!target || !*target) return "";
  auto data = bytes(content);
  auto w = d.write_file(**target, data, *job, meta);
  EXPECT_TRUE(w) << name << ": " << w.error().message();
  return (*target)->path();
}

// Reads fail after `good` bytes with an invalid-data error.
class FailingReader final : public io::Reader {
 public:
  // Hands out 'n' bytes until good bytes have been given, then fails on every read. With good =
  // 5000 and 4096-byte reads: 4096, then 904, then the error.
  explicit FailingReader(std::size_t good) : good_(good) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (given_ >= good_) return io::fail(io::ErrorKind::InvalidData, "invalid checksum");
    const std::size_t n = std::min(buf.size(), good_ - given_);
    std::fill_n(buf.data(), n, 'n');
    given_ += n;
    return n;
  }

 private:
  std::size_t good_, given_ = 0;
};

// The umask is process-wide; returning the old mask lets each case put it back.
mode_t set_umask(mode_t m) { return ::umask(m); }

TEST(DestinationTest, RefusedNames) {
  TempDir dir;
  auto d = open_dest(dir / "dest");
  auto job = Job::create();
  using R = read::Refusal;
  // A NUL counts as a control character wherever it sits, so "..\0" is refused for that, not as
  // "..". A backslash start is refused as absolute like a slash.
  const std::pair<std::string_view, R> cases[] = {
      {"../x", R::DotDot},
      {"a/../../x", R::DotDot},
      {"a/..", R::DotDot},
      {"/etc/x", R::Absolute},
      {"\\etc\\x", R::Absolute},
      {std::string_view("..\0/..\0/..\0/escaped.txt", 23), R::ControlChar},
      {std::string_view("a\0b", 3), R::ControlChar},
      {"new\nline", R::ControlChar},
      {"bell\a", R::ControlChar},
      {"", R::NoName},
      {".", R::NoName},
      {"./", R::NoName},
  };
  for (const auto& [name, why] : cases) {
    // Every policy refuses the same names, with the same text as refused() builds for the reason.
    for (Overwrite policy : {Overwrite::Replace, Overwrite::Skip, Overwrite::Rename}) {
      auto t = d.plan(name, policy, *job);
      ASSERT_FALSE(t) << name;
      EXPECT_TRUE(read::is_refusal(t.error())) << name;
      EXPECT_EQ(t.error().text, read::refused(why, name).text) << name;
    }
    // Names with no name part are not checked here, because make_folder accepts "./" as the
    // destination itself, as the lines below show.
    if (why != R::NoName) {
      EXPECT_FALSE(d.make_folder(name)) << name;
    }
  }
  // The message shows control characters readably.
  EXPECT_EQ(read::refused(R::ControlChar, std::string_view("..\0/x", 5)).message(),
            "entry name with a control character refused: ..\\x00/x");
  // A folder entry that names the destination itself makes nothing.
  EXPECT_TRUE(d.make_folder("./"));
  EXPECT_TRUE(fs::is_empty(dir / "dest"));
  EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"dest"});
}

TEST(DestinationTest, PoliciesAndFreeNames) {
  TempDir dir;
  for (const char* name : {"report.txt", ".profile", "archive.tar.gz", "README"})
    test::write_file(dir / name, "old");
  // A link to nothing still takes the name, so Skip skips it and Rename moves on.
  fs::create_symlink(dir / "nowhere", dir / "dangling");  // occupies its name
  auto d = open_dest(dir.path());
  auto job = Job::create();
  // "(skip)" marks a plan that succeeded with no target.
  auto planned = [&](std::string_view name, Overwrite p) -> std::string {
    auto t = d.plan(name, p, *job);
    EXPECT_TRUE(t) << name;
    return t && *t ? (*t)->path() : "(skip)";
  };
  // A free name is used as it is under any policy.
  EXPECT_EQ(planned("absent.txt", Overwrite::Skip), "absent.txt");
  EXPECT_EQ(planned("absent.txt", Overwrite::Rename), "absent.txt");
  EXPECT_EQ(planned("report.txt", Overwrite::Replace), "report.txt");
  EXPECT_EQ(planned("report.txt", Overwrite::Skip), "(skip)");
  EXPECT_EQ(planned("dangling", Overwrite::Skip), "(skip)");
  // The number goes before the last extension: "archive.tar.gz" becomes "archive.tar (2).gz". A
  // name whose only dot leads it, or that has no dot, gets the number at its end.
  const std::pair<const char*, const char*> renames[] = {{"report.txt", "report (2).txt"},
                                                         {".profile", ".profile (2)"},
                                                         {"archive.tar.gz", "archive.tar (2).gz"},
                                                         {"README", "README (2)"},
                                                         {"dangling", "dangling (2)"}};
  // put writes each file, so every renamed name is taken afterwards.
  for (const auto& [name, want] : renames) EXPECT_EQ(put(d, name, "new", Overwrite::Rename), want) << name;
  // A name taken by someone else is passed over; the count goes on.
  test::write_file(dir / "report (3).txt", "x");
  EXPECT_EQ(put(d, "report.txt", "newer", Overwrite::Rename), "report (4).txt");
  EXPECT_EQ(test::read_file(dir / "report.txt"), "old");
  EXPECT_EQ(test::read_file(dir / "report (2).txt"), "new");
  EXPECT_EQ(test::read_file(dir / "report (4).txt"), "newer");
  // Replace writes over the old file; Skip leaves it.
  EXPECT_EQ(put(d, "README", "replaced"), "README");
  EXPECT_EQ(test::read_file(dir / "README"), "replaced");
  EXPECT_EQ(put(d, ".profile", "skipped", Overwrite::Skip), "");
  EXPECT_EQ(test::read_file(dir / ".profile"), "old");
}

// Many entries of one name take linear time under Rename: the search for a
// free name goes on from the number the name reached, not from 2 again.
TEST(DestinationTest, FreeNumbersAreRememberedPerName) {
  TempDir dir;
  auto d = open_dest(dir.path());
  // The first entry keeps a.txt; entries 2 to 300 take "a (i).txt" in turn.
  for (int i = 1; i <= 300; ++i) {
    const std::string want = i == 1 ? "a.txt" : "a (" + std::to_string(i) + ").txt";
    ASSERT_EQ(put(d, "a.txt", std::to_string(i), Overwrite::Rename), want);
  }
  // The freed (2) is not reused: the count for a.txt resumes after 300.
  fs::remove(dir / "a (2).txt");
  EXPECT_EQ(put(d, "a.txt", "301", Overwrite::Rename), "a (301).txt");
  // Each name keeps its own count.
  EXPECT_EQ(put(d, "b.txt", "b", Overwrite::Rename), "b.txt");
  EXPECT_EQ(put(d, "b.txt", "b", Overwrite::Rename), "b (2).txt");
  // A name in a subfolder is a different name and is free.
  EXPECT_EQ(put(d, "sub/a.txt", "in a folder", Overwrite::Rename), "sub/a.txt");
  EXPECT_EQ(test::read_file(dir / "a (300).txt"), "300");
  EXPECT_EQ(test::files_in(dir.path()).size(), 300u + 3u);  // 300 of a (one gone, one more), b, b (2), sub
}

TEST(DestinationTest, FreeNameSearchEndsWhenCancelled) {
  TempDir dir;
  test::write_file(dir / "a.txt", "0");
  for (int n = 2; n < 200; ++n) test::write_file(dir / ("a (" + std::to_string(n) + ").txt"), "x");
  auto d = open_dest(dir.path());
  auto job = Job::create();
  // The job is cancelled before planning, so the search over 198 taken numbers must stop with a
  // cancellation error.
  job->cancel();
  auto t = d.plan("a.txt", Overwrite::Rename, *job);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is_cancellation());
  auto fresh = Job::create();
  // A fresh job still finds 200, the first number after a.txt and (2) to (199).
  auto again = d.plan("a.txt", Overwrite::Rename, *fresh);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->path(), "a (200).txt");
}

TEST(DestinationTest, FilesAreWholeAndReplaceKeepsTheOldFileOnFailure) {
  TempDir dir;
  auto d = open_dest(dir / "dest");
  // A size that is not a round number, so the last write is partial.
  const std::string data = test::pseudo_random(300 * 1024 + 17);
  EXPECT_EQ(put(d, "a/b/c.bin", data), "a/b/c.bin");
  EXPECT_EQ(test::read_file(dir / "dest/a/b/c.bin"), data);
  EXPECT_EQ(put(d, "a/b/c.bin", "hi"), "a/b/c.bin");
  EXPECT_EQ(test::read_file(dir / "dest/a/b/c.bin"), "hi");

  // A failing entry, a cancelled one and an abandoned push leave the old
  // file and no temporary file; KeepPartial keeps data only where nothing was.
  auto job = Job::create();
  // Under both modes a failing read leaves the existing file as it was. KeepPartial does not put
  // partial data in place of a file that was there.
  for (OnReadError mode : {OnReadError::Discard, OnReadError::KeepPartial}) {
    FailingReader bad(100 * 1024);
    auto t = d.plan("a/b/c.bin", Overwrite::Replace, *job);
    ASSERT_TRUE(t && *t);
    auto w = d.write_file(**t, bad, *job, {}, mode);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, "invalid checksum");
    EXPECT_EQ(test::read_file(dir / "dest/a/b/c.bin"), "hi");
  }
  {
    auto cancelling = Job::create();
    test::CancellingReader endless(*cancelling, 200 * 1024);
    auto t = d.plan("a/b/c.bin", Overwrite::Replace, *cancelling);
    ASSERT_TRUE(t && *t);
    // Even under KeepPartial, a cancelled write leaves the old file (checked below).
    auto w = d.write_file(**t, endless, *cancelling, {}, OnReadError::KeepPartial);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is_cancellation());
  }
  {
    auto t = d.plan("a/b/c.bin", Overwrite::Replace, *job);
    // begin_file returns a file written piece by piece. Dropping it without commit discards what
    // was written.
    auto pushed = d.begin_file(**t);
    ASSERT_TRUE(pushed);
    std::vector<std::uint8_t> piece(1000, 'p');
    ASSERT_TRUE(pushed->write(piece));
  }  // dropped without a commit
  EXPECT_EQ(test::read_file(dir / "dest/a/b/c.bin"), "hi");
  // No temporary file remains beside c.bin.
  EXPECT_EQ(test::files_in(dir / "dest/a/b"), std::vector<std::string>{"c.bin"});

  // A folder in the way of a file stays, with what it holds.
  test::write_file(dir / "dest/a/b/folder/inside.txt", "inside");
  {
    // Replace does not remove a folder to put a file there. The write fails with EISDIR and the
    // folder and its contents stay.
    auto t = d.plan("a/b/folder", Overwrite::Replace, *job);
    ASSERT_TRUE(t && *t);
    auto data = bytes("file");
    auto w = d.write_file(**t, data, *job);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_code, EISDIR);
    EXPECT_EQ(test::read_file(dir / "dest/a/b/folder/inside.txt"), "inside");
    EXPECT_EQ(test::files_in(dir / "dest/a/b"), (std::vector<std::string>{"c.bin", "folder"}));
    fs::remove_all(dir / "dest/a/b/folder");
  }

  FailingReader cut(5000);
  auto t = d.plan("a/b/salvaged.bin", Overwrite::Replace, *job);
  // The write still reports the failure, but on a new name KeepPartial keeps the 5000 bytes read
  // before it.
  ASSERT_FALSE(d.write_file(**t, cut, *job, {}, OnReadError::KeepPartial));
  EXPECT_EQ(test::read_file(dir / "dest/a/b/salvaged.bin"), std::string(5000, 'n'));
  EXPECT_EQ(test::files_in(dir / "dest/a/b"), (std::vector<std::string>{"c.bin", "salvaged.bin"}));
}

// A run killed while it writes an entry leaves nothing of it: the file has
// no name until it is complete (where the file system makes such files; the
// test folder's does).
TEST(DestinationTest, AKilledRunLeavesNothingOfTheEntry) {
  TempDir dir;
  test::write_file(dir / "dest/old.txt", "old");
  // Probes whether the test folder's file system allows unnamed files, and skips otherwise.
  if (const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600); probe >= 0) ::close(probe);
  else GTEST_SKIP() << "no O_TMPFILE in " << dir.path();
  for (const char* name : {"new.bin", "old.txt"}) {
    SCOPED_TRACE(name);
    // The child writes one byte here only after its data is written, so the parent kills it midway
    // through the entry.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves with _exit, so it runs no exit handlers or test teardown inherited from the
    // parent.
    if (child == 0) {
      ::close(ready[0]);
      auto d = Destination::open(dir / "dest");
      if (!d) ::_exit(1);
      auto job = Job::create();
      auto target = d->plan(name, Overwrite::Replace, *job);
      if (!target || !*target) ::_exit(1);
      auto file = d->begin_file(**target);
      // More than the write buffer: some of it is in the file.
      const std::vector<std::uint8_t> piece(1 << 20, 'x');
      if (!file || !file->write(piece) || !file->write(piece)) ::_exit(1);
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      // Waits for the SIGKILL.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    // The parent has closed its write end, so if the child dies early the read sees end of file
    // and midway is false.
    const bool midway = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(midway) << "the child did not get to write";
    // For "old.txt", Replace must leave the old file and its content as they were.
    EXPECT_EQ(test::files_in(dir / "dest"), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(test::read_file(dir / "dest/old.txt"), "old");
  }
}

TEST(DestinationTest, PushedFileInPieces) {
  TempDir dir;
  auto d = open_dest(dir.path());
  auto job = Job::create();
  auto t = d.plan("pushed.bin", Overwrite::Rename, *job);
  ASSERT_TRUE(t && *t);
  auto file = d.begin_file(**t);
  ASSERT_TRUE(file);
  const std::string data = test::pseudo_random(700 * 1024, 3);
  // Pieces of odd sizes, one larger than the write buffer.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 7 + 3) {
    const std::size_t n = std::min(step, data.size() - at);
    ASSERT_TRUE(file->write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + at, n)));
  }
  // The second FileMeta value sets both the modification and the access time.
  ASSERT_TRUE(file->commit(FileMeta{0640, 1234567}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pushed.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567);
  EXPECT_EQ(st.st_atime, 1234567);
  EXPECT_EQ(test::read_file(dir / "pushed.bin"), data);
  // A second commit on the same file fails.
  EXPECT_FALSE(file->commit());  // once only
}

TEST(DestinationTest, ANameTakenWhileWritingIsNotOverwritten) {
  TempDir dir;
  test::write_file(dir / "r.txt", "first");
  auto d = open_dest(dir.path());
  auto job = Job::create();
  const std::vector<std::uint8_t> ours = {'o', 'u', 'r', 's'};
  struct Case {
    Overwrite policy;
    const char* taken;      // what someone else makes while we write
    const char* planned;
    const char* lands_at;   // "" when the file is dropped
  };
  const Case cases[] = {
      {Overwrite::Rename, "r (2).txt", "r (2).txt", "r (3).txt"},
      {Overwrite::Skip, "s.txt", "s.txt", ""},
      {Overwrite::Replace, "t.txt", "t.txt", "t.txt"},
  };
  for (const auto& c : cases) {
    // The Rename case asks for r.txt, which is taken, so the plan gives r (2).txt.
    const std::string asked = c.planned == std::string("r (2).txt") ? "r.txt" : c.planned;
    auto t = d.plan(asked, c.policy, *job);
    ASSERT_TRUE(t && *t) << asked;
    EXPECT_EQ((*t)->path(), c.planned);
    auto file = d.begin_file(**t);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(ours));
    // Another process takes the planned name between planning and commit.
    test::write_file(dir / c.taken, "theirs");
    // Commit succeeds in every case. Rename moves on to the next number, Skip drops our data, and
    // Replace writes over the newcomer.
    ASSERT_TRUE(file->commit()) << asked;
    if (*c.lands_at) {
      EXPECT_EQ(test::read_file(dir / c.lands_at), "ours") << asked;
    }
    // Wherever ours did not land, their file keeps its content.
    if (std::string(c.lands_at) != c.taken) {
      EXPECT_EQ(test::read_file(dir / c.taken), "theirs") << asked;
    }
  }
  EXPECT_EQ(test::files_in(dir.path()),
            (std::vector<std::string>{"r (2).txt", "r (3).txt", "r.txt", "s.txt", "t.txt"}));
}

TEST(DestinationTest, PermissionBitsAreMaskedByTheUmask) {
  TempDir dir;
  struct Case {
    mode_t umask;
    std::optional<std::uint32_t> mode;
    mode_t want;
  };
  // Only the permission bits are kept: 0100666 gives 0644, and the setuid bit of 04755 is dropped.
  // With no mode, 0666 less the umask applies. 0444 stays read-only.
  const Case cases[] = {
      {022, 0777, 0755}, {022, 0100666, 0644}, {022, 04755, 0755}, {022, std::nullopt, 0644},
      {077, 0777, 0700}, {002, 0777, 0775},    {022, 0444, 0444},  {027, 0660, 0640},
  };
  int i = 0;
  for (const auto& c : cases) {
    const mode_t before = set_umask(c.umask);
    // The destination is opened and the file written while the case's umask is in effect.
    auto d = open_dest(dir.path());
    const std::string name = "f" + std::to_string(i++);
    put(d, name, "x", Overwrite::Replace, FileMeta{c.mode, std::nullopt});
    // Put back before any assertion can stop the loop.
    set_umask(before);
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << name;
  }
}

// A folder with a default ACL gives new files bits of its own in place of
// the umask's; the entry's bits less the umask are still what they end with,
// in it and in the folders made below it (which inherit the ACL).
TEST(DestinationTest, PermissionBitsUnderADefaultAcl) {
  TempDir dir;
  fs::create_directories(dir / "acl");
  // user::rwx, group::r-x, other::---, as the kernel stores them.
  const std::uint32_t acl[] = {2, 0x01 | (7u << 16), 0xFFFFFFFF, 0x04 | (5u << 16), 0xFFFFFFFF, 0x20, 0xFFFFFFFF};
  // Skips where the file system refuses a default ACL.
  if (::setxattr((dir / "acl").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  // Under umask 022 the expected bits are the entry's less 022: 0644 when no mode is given, and
  // 0755 for a 0755 entry.
  const mode_t before = set_umask(022);
  auto d = open_dest(dir / "acl");
  put(d, "plain", "x");
  // The destination makes sub, which inherits the default ACL, so the rule must hold there too.
  put(d, "sub/plain", "x");
  put(d, "tool", "x", Overwrite::Replace, FileMeta{0755, std::nullopt});
  set_umask(before);
  for (const auto& [name, want] : {std::pair{"plain", 0644}, {"sub/plain", 0644}, {"tool", 0755}}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "acl" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(want)) << name;
  }
}

TEST(DestinationTest, LinksInTheDestinationAreNeverWrittenThrough) {
  TempDir dir;
  test::write_file(dir / "outside/secret.txt", "secret");
  fs::create_directories(dir / "dest");
  fs::create_symlink(dir / "outside", dir / "dest/folder-link");
  fs::create_symlink(dir / "outside/secret.txt", dir / "dest/file-link");
  fs::create_hard_link(dir / "outside/secret.txt", dir / "dest/hard-link");
  auto d = open_dest(dir / "dest");
  auto job = Job::create();

  // Planning any name through the folder link is refused with this text, whether or not the name
  // exists beyond it.
  for (const char* name : {"folder-link/x.txt", "folder-link/secret.txt", "folder-link/sub/x.txt"}) {
    auto t = d.plan(name, Overwrite::Replace, *job);
    ASSERT_FALSE(t) << name;
    EXPECT_TRUE(read::is_refusal(t.error())) << name;
    EXPECT_EQ(t.error().text, "will not write through a symbolic link") << name;
  }
  // Making a folder through it is refused as well.
  auto f = d.make_folder("folder-link/newdir");
  ASSERT_FALSE(f);
  EXPECT_TRUE(read::is_refusal(f.error()));

  // A file entry replaces the link or the hard link itself.
  EXPECT_EQ(put(d, "file-link", "new"), "file-link");
  EXPECT_EQ(put(d, "hard-link", "new"), "hard-link");
  EXPECT_FALSE(fs::is_symlink(dir / "dest/file-link"));
  EXPECT_EQ(test::read_file(dir / "dest/file-link"), "new");
  EXPECT_EQ(test::read_file(dir / "dest/hard-link"), "new");
  EXPECT_EQ(test::read_file(dir / "outside/secret.txt"), "secret");
  // Nothing, temporary files included, is left beside the linked file.
  EXPECT_EQ(test::files_in(dir / "outside"), std::vector<std::string>{"secret.txt"});
}

TEST(DestinationTest, SymbolicAndHardLinks) {
  TempDir dir;
  test::write_file(dir / "outside.txt", "outside");
  test::write_file(dir / "dest/a.txt", "existing");
  auto d = open_dest(dir / "dest");
  auto job = Job::create();
  // Assumes planning succeeds with a target.
  auto plan = [&](std::string_view name, Overwrite p) { return **d.plan(name, p, *job); };

  // Under Rename the archive's a.txt lands at "a (2).txt": a hard link to the
  // entry a.txt finds that file, not the one that was there.
  EXPECT_EQ(put(d, "a.txt", "from the archive", Overwrite::Rename), "a (2).txt");
  ASSERT_TRUE(d.make_hard_link(plan("sub/hard", Overwrite::Rename), "a.txt"));
  EXPECT_TRUE(fs::equivalent(dir / "dest/sub/hard", dir / "dest/a (2).txt"));
  // Linking again over the same link changes nothing and leaves nothing.
  ASSERT_TRUE(d.make_hard_link(plan("sub/hard", Overwrite::Replace), "a.txt"));
  EXPECT_EQ(test::files_in(dir / "dest/sub"), std::vector<std::string>{"hard"});

  const std::string outside = (dir / "outside.txt").string();
  // A climb out, an absolute path outside and a name holding a NUL are all refused as link
  // sources.
  for (std::string_view source : {std::string_view("../outside.txt"), std::string_view(outside),
                                  std::string_view("missing\0x", 9)}) {
    auto r = d.make_hard_link(plan("h", Overwrite::Replace), source);
    ASSERT_FALSE(r) << source;
    EXPECT_TRUE(read::is_refusal(r.error())) << source;
  }

  // Without a reach limit, a link may point upward. The meta here gives only a time.
  ASSERT_TRUE(d.make_symlink(plan("up", Overwrite::Replace), "..", FileMeta{std::nullopt, 99}));
  EXPECT_EQ(fs::read_symlink(dir / "dest/up"), "..");
  // A symbolic link replaces a file (and is not followed when replaced).
  ASSERT_TRUE(d.make_symlink(plan("a.txt", Overwrite::Replace), outside));
  EXPECT_EQ(fs::read_symlink(dir / "dest/a.txt"), outside);
  EXPECT_EQ(put(d, "a.txt", "file again"), "a.txt");
  EXPECT_EQ(test::read_file(dir / "outside.txt"), "outside");
  auto bad = d.make_symlink(plan("x", Overwrite::Replace), std::string_view("..\0/etc", 7));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(read::is_refusal(bad.error()));
  // An empty target fails.
  EXPECT_FALSE(d.make_symlink(plan("x", Overwrite::Replace), ""));
  // A link through a linked folder is refused like a file.
  auto through = d.plan("up/escaped", Overwrite::Replace, *job);
  ASSERT_FALSE(through);
  EXPECT_TRUE(read::is_refusal(through.error()));
  EXPECT_EQ(test::files_in(dir / "dest"), (std::vector<std::string>{"a (2).txt", "a.txt", "sub", "up"}));
}

// Links that may only point below the destination are followed through the
// links there, those that were there before included.
TEST(DestinationTest, LinksThatMayOnlyPointBelow) {
  TempDir dir;
  fs::create_directories(dir / "dest/folder/sub");
  fs::create_symlink("../outside", dir / "dest/before-out");  // the user's own links
  fs::create_symlink("folder/sub", dir / "dest/before-in");
  auto d = open_dest(dir / "dest");
  auto job = Job::create();
  struct Case {
    const char* name;
    const char* text;
    bool made;
  };
  const std::vector<Case> cases = {
      {"folder/sub/l1", "../../folder", true},
      {"folder/sub/l2", "../../..", false},
      {"folder/l3", "before-in/x", true},         // a name that is missing in folder/, no climb after it
      {"l4", "before-in/../../folder", false},    // a climb after a link
      {"l5", "before-in/x", true},
      {"l6", "before-out/x", false},
      {"l7", "before-out", false},
      {"l8", "missing/../folder", false},          // a later entry may make a link at missing
      {"folder/l9", "sub/../../folder", true},     // climbs out of folders alone
      {"l10", "/etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With LinkReach::Below a target may not resolve outside the destination.
    auto made = d.make_symlink(**d.plan(c.name, Overwrite::Replace, *job), c.text, {}, read::LinkReach::Below);
    EXPECT_EQ(made.has_value(), c.made);
    if (!made) {
      EXPECT_TRUE(read::is_refusal(made.error()));
      // A refused link leaves nothing at its name.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dest" / c.name)));
    }
  }
  // Under Rename the link is judged where it lands.
  auto renamed = **d.plan("folder/sub/l1", Overwrite::Rename, *job);
  EXPECT_EQ(renamed.path(), "folder/sub/l1 (2)");
  EXPECT_TRUE(d.make_symlink(renamed, "../../folder", {}, read::LinkReach::Below));
  // The next free name, in the same folder, is still refused for a target that climbs out.
  EXPECT_FALSE(d.make_symlink(**d.plan("folder/sub/l1", Overwrite::Rename, *job), "../../..", {}, read::LinkReach::Below));
}

TEST(DestinationTest, BothWalksRefuseLinksAndCreateFolders) {
  // Both walk kinds must give the same results.
  for (read::Walk walk : {read::Walk::Best, read::Walk::EachComponent}) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "dest/real");
    test::write_file(dir / "dest/file", "f");
    fs::create_symlink(dir / "outside", dir / "dest/real/link");
    read::FolderFd root(::open((dir / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::vector<std::string> through = {"real", "link", "x"};
    // A link anywhere on the path is refused, and the error names the subject given by the caller.
    auto r = read::open_beneath(root.fd(), through, true, "real/link/x/f", walk);
    ASSERT_FALSE(r);
    EXPECT_TRUE(read::is_refusal(r.error()));
    EXPECT_EQ(r.error().subject, "real/link/x/f");
    const std::vector<std::string> in_file = {"file", "x"};
    // A file in place of a folder is an ordinary ENOTDIR error, not a refusal.
    auto f = read::open_beneath(root.fd(), in_file, true, "file/x", walk);
    ASSERT_FALSE(f);
    EXPECT_FALSE(read::is_refusal(f.error()));
    EXPECT_EQ(f.error().os_code, ENOTDIR);
    const std::vector<std::string> fresh = {"real", "new", "deeper"};
    // Without the create flag, missing folders fail; with it, they are made.
    EXPECT_FALSE(read::open_beneath(root.fd(), fresh, false, "", walk));
    auto made = read::open_beneath(root.fd(), fresh, true, "", walk);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(dir / "dest/real/new/deeper"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
  }
}

// Data and holes in the order given; a piece with no bytes and no hole is a
// read error.
class PiecesWithHoles final : public io::HoleReader {
 public:
  struct Piece {
    std::string data;
    std::uint64_t hole = 0;
  };
  explicit PiecesWithHoles(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  // Hole pieces read as zeros in buffer-sized steps. A user of hole_ahead and pass_hole can skip
  // them instead.
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (at_ == pieces_.size()) return 0;
    Piece& p = pieces_[at_];
    if (p.data.empty() && p.hole == 0) return io::fail(io::ErrorKind::InvalidData, "cut short");
    if (p.hole > 0) {  // read as zeros, as any reader of the data would
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), p.hole));
      std::fill_n(buf.data(), n, 0);
      if ((p.hole -= n) == 0) ++at_;
      return n;
    }
    const std::size_t n = std::min(buf.size(), p.data.size());
    std::copy_n(p.data.data(), n, buf.data());
    if (p.data.erase(0, n).empty()) ++at_;
    return n;
  }
  // The hole left in the current piece, or 0 at data or at the end.
  std::uint64_t hole_ahead() const override { return at_ < pieces_.size() ? pieces_[at_].hole : 0; }
  // Skips what remains of the current hole, even if some of it was already read as zeros.
  void pass_hole() override {
    if (hole_ahead() > 0) ++at_;
  }

 private:
  std::vector<Piece> pieces_;
  std::size_t at_ = 0;
};

TEST(DestinationTest, HolesAreLeftAsHoles) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    std::vector<PiecesWithHoles::Piece> pieces;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::string>> at;  // bytes expected at offsets
    OnReadError on_error = OnReadError::Discard;
  };
  const Case cases[] = {
      {"between", {{"head", 0}, {"", kGiB}, {"tail", 0}}, kGiB + 8, {{0, "head"}, {kGiB + 4, "tail"}, {kGiB, "\0\0\0\0t"}}},
      {"at the end", {{"head", 0}, {"", 2 * kGiB}}, 2 * kGiB + 4, {{0, "head"}, {2 * kGiB, std::string(4, '\0')}}},
      {"whole", {{"", 3 * kGiB}}, 3 * kGiB, {{3 * kGiB - 2, std::string(2, '\0')}}},
      {"kept when cut", {{"head", 0}, {"", kGiB}, {"", 0}}, kGiB + 4, {{0, "head"}}, OnReadError::KeepPartial},
  };
  TempDir dir;
  auto d = open_dest(dir.path());
  auto job = Job::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = d.plan(c.name, Overwrite::Replace, *job);
    ASSERT_TRUE(t && *t);
    PiecesWithHoles data(c.pieces);
    auto w = d.write_file(**t, data, *job, {}, c.on_error);
    // Only the cases with no read error succeed. The KeepPartial case fails but keeps its size.
    EXPECT_EQ(w.has_value(), c.on_error == OnReadError::Discard);
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.size);
    // st_blocks counts 512-byte units; under 1 MiB allocated shows that the gigabytes of holes
    // were never written as zeros.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
    auto f = io::File::open_read(dir / c.name);
    ASSERT_TRUE(f);
    for (const auto& [offset, want] : c.at) {
      std::string got(want.size(), 'x');
      ASSERT_TRUE(f->seek(io::SeekFrom::start(offset)));
      ASSERT_TRUE(io::read_exact(*f, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
      EXPECT_EQ(got, want) << offset;
    }
  }

  // Pushed: a hole, then data, then a hole that ends the file.
  auto t = d.plan("pushed", Overwrite::Replace, *job);
  auto file = d.begin_file(**t);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->leave_hole(kGiB));
  ASSERT_TRUE(file->write(std::vector<std::uint8_t>{'m', 'i', 'd'}));
  // A hole at the end still extends the file, giving 2 GiB + 3 bytes.
  ASSERT_TRUE(file->leave_hole(kGiB));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(fs::file_size(dir / "pushed"), 2 * kGiB + 3);
  EXPECT_EQ(test::files_in(dir.path()),
            (std::vector<std::string>{"at the end", "between", "kept when cut", "pushed", "whole"}));
}

}  // namespace
}  // namespace pz
