// Helpers for engine tests: scratch folders, files, and running peer tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pz/format.hpp"
#include "pz/io.hpp"
#include "pz/job.hpp"

namespace pz::test {

// A fresh folder under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& content);
// An empty file at `p` (made, or emptied), open for writing as the compression
// driver hands its new file to the archive writers; a closed file when it
// cannot be made.
io::File empty_file(const std::filesystem::path& p);
std::string read_file(const std::filesystem::path& p);
// Deterministic bytes, compressible or not.
std::string pseudo_random(std::size_t n, std::uint32_t seed = 1);

// Runs a shell command in `cwd`; returns its exit status. Output goes to a log
// that is printed when the command fails.
int run(const std::string& command, const std::filesystem::path& cwd = {});
// Runs a shell command and returns its standard output.
std::string run_output(const std::string& command, const std::filesystem::path& cwd = {});
// Runs the one test `name` of this test program in a process of its own,
// disabled tests included. True only when that test ran and passed: a name
// that matches nothing runs no test, which the test program itself counts as
// a success.
bool passes_alone(const std::string& name);
// A tar.bz2 of a few KB in `dir` whose first member holds 8 GiB of zeros
// (bzip2 streams of 32 MiB each, one after another), then the member
// after.txt: listing it or reading after.txt decodes all of them, which
// takes a while. Empty when it could not be made.
std::filesystem::path slow_tar_bz2(const std::filesystem::path& dir);
// Whether a program is on the PATH.
bool have_tool(const std::string& name);
// Whether the peer tool that one case of a table needs is on the PATH ("":
// the case needs none). When it is missing, the case is recorded as skipped,
// naming the tool, and the caller leaves that case out while the other cases
// run: a test in which a case that ran failed fails, and one that left out a
// case and had no failure is reported as skipped.
bool case_has_tool(const std::string& name);

// The peer tool that checks archives of `format` we write.
const char* peer_checker(ArchiveFormat format);
// What the peer prints for a sound archive of `format` at `archive`: its
// names (7zz l, tar t), or a single stream's content; "" when the peer
// finds a fault (7zz t, gzip -t, ...).
std::string peer_view(ArchiveFormat format, const std::filesystem::path& archive);
// Single-quotes a path for the shell.
std::string sh_quote(const std::string& s);

// How many times slower this build runs the program than the plain one does:
// a bound on how soon something must happen is multiplied by it.
// ThreadSanitizer slows our code and every lock down several times over.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kSlowdown = 10;
#else
inline constexpr double kSlowdown = 1;
#endif

// The names in a folder, sorted.
std::vector<std::string> files_in(const std::filesystem::path& dir);

// Opens the writing end of a pipe once the code under test has opened the
// reading end; -1 after ten seconds without a reader, so a fault fails the
// test instead of hanging it.
int open_pipe_writer(const std::filesystem::path& fifo);
// Waits until `job` has counted `bytes`; false after ten seconds.
bool wait_for_done(const Job& job, std::uint64_t bytes);
// Runs `reader` on a thread of its own while feeding the FIFO `fifo` that it
// reads: `bytes` bytes, then, once `job` has counted them, calls `meanwhile`
// (when given), cancels the job and gives one byte more so that a read
// waiting on the pipe returns. Ends when `reader` has ended; false when the
// pipe was never opened for reading or the bytes were never counted.
bool feed_then_cancel(const std::filesystem::path& fifo, Job& job, std::size_t bytes,
                      const std::function<void()>& reader, const std::function<void()>& meanwhile = {});

// What a run of `work` in a child process gave: whether `work` answered
// true, and how far the child's peak resident memory rose above what it
// held when the run began, in KiB.
struct MeasuredRun {
  bool ok = false;
  long peak_growth_kib = -1;
};
// Runs `work` in a forked child, so that its peak memory is its own.
MeasuredRun run_measured(const std::function<bool()>& work);

// Hands out endless bytes and cancels the job once `after` of them have gone out.
class CancellingReader final : public io::Reader {
 public:
  CancellingReader(Job& job, std::uint64_t after) : job_(job), after_(after) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  Job& job_;
  std::uint64_t after_;
  std::uint64_t given_ = 0;
};

}  // namespace pz::test

// Fails the current test when a peer tool is missing: the install script provides them all.
#define PZ_REQUIRE_TOOL(name)                                                        \
  do {                                                                              \
    if (!::pz::test::have_tool(name)) GTEST_FAIL() << "peer tool missing (run scripts/install-deps.sh): " << name; \
  } while (0)

// For one case of a table, inside the loop over its cases: a missing tool
// leaves out that case, recorded as skipped (see case_has_tool), and the loop
// goes on with the next one.
#define PZ_CASE_REQUIRES_TOOL(name)       \
  if (!::pz::test::case_has_tool(name)) { \
    continue;                             \
  }
