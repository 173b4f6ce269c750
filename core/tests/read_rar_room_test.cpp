// The room that reading a RAR archive cut into pieces takes, on real file
// systems of a set size: small memory file systems (tmpfs) mounted in a
// child process of its own mount namespace, where the system allows one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Makes the calling process's mounts its own (as the superuser, or as the
// superuser of a user namespace of its own), none of them shared back.
bool own_mounts() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

constexpr char kNoMounts[] = "(no mounts of its own)";

// What `body` answers, run in a child process whose mounts are its own; kNoMounts
// where the system gives it none.
std::string with_own_mounts(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const std::string answer = own_mounts() ? body() : kNoMounts;
    [[maybe_unused]] const ssize_t n = ::write(ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

bool mount_tmpfs(const fs::path& at, std::uint64_t bytes) {
  fs::create_directories(at);
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Where this process holds an unnamed file (a joined copy): "beside" in
// `set`, "temporary" in `temp`, else "nowhere".
std::string where_copies_are(const fs::path& set, const fs::path& temp) {
  std::string where = "nowhere";
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string link = fs::read_symlink(fd.path(), ec).native();
    if (link.starts_with(set.native() + "/#")) where = "beside";
    if (link.starts_with(temp.native() + "/#")) where = "temporary";
  }
  return where;
}

// A stored RAR archive of a small tree, whole.rar, and the same cut into
// pieces of 100 KiB in pieces/ (whole.rar.001, …); answers the whole one,
// or nothing when the pieces could not be made.
fs::path make_pieces(const fs::path& dir) {
  test::rar::make_tree(dir / "src");
  const fs::path whole = test::rar::make_rar(dir / "src", dir / "whole.rar", "-m0");
  fs::create_directory(dir / "pieces");
  if (test::run("split -b 100k -d -a 3 --numeric-suffixes=1 ../whole.rar whole.rar.", dir / "pieces") != 0) return {};
  return whole;
}

TEST(ReadRarRoom, SmallFileSystems) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  TempDir dir;
  const fs::path whole = make_pieces(dir.path());
  ASSERT_FALSE(whole.empty());
  const std::uint64_t size = fs::file_size(whole);
  const std::size_t entries = read::list(whole, std::nullopt)->entries.size();
  constexpr std::uint64_t kSpare = 64 << 10;  // room left beside the pieces: far less than the set

  struct Case {
    const char* label;
    std::uint64_t pieces_room, temp_room;  // the sizes of the two file systems
    bool read_only;                        // the pieces' file system
    std::string answer;
  } cases[] = {
      {"room beside", 4 * size, kSpare, false, "listed, copy beside"},
      {"no room beside", size + kSpare, 2 * size, false, "listed, copy temporary"},
      {"read-only beside", 4 * size, 2 * size, true, "listed, copy temporary"},
      {"no room anywhere", size + kSpare, kSpare, false,
       "Reading this archive needs 1 MiB of free space: its pieces are joined into one file, beside them or in the "
       "temporary folder"},
  };
  ASSERT_LT(size, 1u << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = fs::canonical(dir.path()) / c.label;
    const fs::path set = folder / "set", temp = folder / "temp";
    const std::string answer = with_own_mounts([&]() -> std::string {
      if (!mount_tmpfs(set, c.pieces_room) || !mount_tmpfs(temp, c.temp_room)) return kNoMounts;
      for (const auto& piece : fs::directory_iterator(dir / "pieces"))
        fs::copy_file(piece, set / piece.path().filename());
      if (c.read_only && ::mount(nullptr, set.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return kNoMounts;
      ::setenv("TMPDIR", temp.c_str(), 1);
      auto listing = read::list(set / "whole.rar.002", std::nullopt);
      if (!listing) return listing.error().display();
      if (listing->entries.size() != entries) return "listed " + std::to_string(listing->entries.size()) + " entries";
      return "listed, copy " + where_copies_are(set, temp);
    });
    if (answer == kNoMounts) GTEST_SKIP() << "this system lets no process mount file systems of its own";
    EXPECT_EQ(answer, c.answer);
  }
}

// The copy kept of one set after its operations gives its room up when
// another set is joined: a temporary folder with room for one copy serves
// one set after the other.
TEST(ReadRarRoom, TheCopyKeptOfOneSetMakesWayForTheNext) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("split");
  TempDir dir;
  const fs::path whole = make_pieces(dir.path());
  ASSERT_FALSE(whole.empty());
  const std::uint64_t size = fs::file_size(whole);

  const fs::path folder = fs::canonical(dir.path());
  const std::string answer = with_own_mounts([&]() -> std::string {
    // Two sets (the same bytes) where they have no room to be joined.
    if (!mount_tmpfs(folder / "sets", 2 * size + (64 << 10)) || !mount_tmpfs(folder / "temp", size + size / 2))
      return kNoMounts;
    for (const char* set : {"a", "b"}) {
      fs::create_directory(folder / "sets" / set);
      for (const auto& piece : fs::directory_iterator(dir / "pieces"))
        fs::copy_file(piece, folder / "sets" / set / piece.path().filename());
    }
    ::setenv("TMPDIR", (folder / "temp").c_str(), 1);
    std::string answer;
    for (const char* set : {"a", "b", "a"}) {
      auto listing = read::list(folder / "sets" / set / "whole.rar.001", std::nullopt);
      answer += std::string(set) + ": " + (listing ? "listed" : listing.error().display()) + "; ";
    }
    return answer;
  });
  if (answer == kNoMounts) GTEST_SKIP() << "this system lets no process mount file systems of its own";
  EXPECT_EQ(answer, "a: listed; b: listed; a: listed; ");
}

}  // namespace
}  // namespace pz
