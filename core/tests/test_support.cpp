/*
 * Supplies the engine tests with scratch folders, whole-file reads and writes, shell runs and
 * child-process measurements. TempDir owns a folder made by mkdtemp and removes it with its
 * contents; the file helpers work in binary mode. Shell commands go through popen, with paths
 * quoted by sh_quote: run returns the exit status and prints merged output on failure, while
 * run_output returns standard output, and both passes_alone and peer_view are built on it. A table
 * maps each archive format to the peer tool and shell command that check it. The pipe and job
 * helpers poll with 2 ms sleeps up to 5000 times, and run_measured forks so that a memory peak
 * belongs to the child alone.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace pz::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place with a unique suffix and creates the folder.
  std::string tmpl = (fs::temp_directory_path() / "pz-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  // Throws so that no TempDir exists without its folder.
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // Filesystem errors are taken in this error_code rather than thrown, so a folder that is already
  // gone or unreadable does not throw from the destructor.
  std::error_code ec;
  // Make everything removable first (tests may drop permissions).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only real folders get owner read, write and search added: is_directory follows links, and
    // changing permissions through a link would change its target, which may lie outside this
    // folder. The bits are added, so others stay as they were.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // Runs after the loop so that it can enter folders whose permissions the loop restored.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& content) {
  // Missing parent folders are made first; create_directories throws when it cannot make them.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // Binary mode writes the bytes unchanged; a file that cannot be opened is left unwritten, and
  // the caller is not told.
  std::ofstream out(p, std::ios::binary);
  out << content;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& content) {
  write_file(p, std::string(content.begin(), content.end()));
}

io::File empty_file(const std::filesystem::path& p) {
  auto file = io::File::create(p);
  // On failure a default-constructed File is returned, which the header describes as closed.
  return file ? std::move(*file) : io::File();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // Copies the whole stream buffer at once; a file that cannot be opened gives "".
  ss << in.rdbuf();
  return ss.str();
}

std::string pseudo_random(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  // The mixing keeps seed 0 from starting at state 0, where the shift steps would give only zero
  // bytes: seed 0 starts at state 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    // Three shift-and-xor steps per byte, and the output is the low byte of the new state, so the
    // same n and seed always give the same bytes.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Each single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

int run(const std::string& command, const fs::path& cwd) {
  // With a cwd the command runs after a cd into the quoted folder, and && keeps it from running
  // when the cd fails.
  std::string full = cwd.empty() ? command : "cd " + sh_quote(cwd.string()) + " && " + command;
  std::string out;
  // The parentheses make a subshell, so 2>&1 covers every part of the command, the cd included,
  // and the log holds both streams in the order they were written.
  FILE* p = popen(("(" + full + ") 2>&1").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  // A command ended by a signal gives -1, the same value as a popen failure.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The collected output is printed only when the command fails.
  if (code != 0) std::cerr << "command failed (" << code << "): " << full << "\n" << out << "\n";
  return code;
}

std::string run_output(const std::string& command, const fs::path& cwd) {
  std::string full = cwd.empty() ? command : "cd " + sh_quote(cwd.string()) + " && " + command;
  std::string out;
  // Only standard output is captured; standard error goes to the test's own, and the exit status
  // is dropped, so a failing command still gives whatever it printed.
  FILE* p = popen(full.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

bool passes_alone(const std::string& name) {
  // The test program runs itself again through /proc/self/exe.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The echo adds the exit status as the last line, so the check below can see it even though
  // run_output drops the status.
  const std::string out = run_output(sh_quote(self) + " --gtest_also_run_disabled_tests --gtest_filter=" +
                                     sh_quote(name) + " 2>&1; echo \"exit $?\"");
  // All three marks are needed: the OK line for this exact name, a summary of exactly one passed
  // test, and exit status 0 as the final line.
  const bool passed = out.find("\n[       OK ] " + name + " (") != std::string::npos &&
                      out.find("\n[  PASSED  ] 1 test.") != std::string::npos && out.ends_with("\nexit 0\n");
  if (!passed) std::cerr << "the test " << name << " did not run and pass alone:\n" << out << "\n";
  return passed;
}

bool have_tool(const std::string& name) {
  // command -v succeeds only when the name resolves to a command; its output is discarded.
  return std::system(("command -v " + sh_quote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

bool case_has_tool(const std::string& name) {
  if (name.empty() || have_tool(name)) return true;
  // GTEST_SKIP returns from the function it is written in and needs that function to return void;
  // inside the lambda it ends only the lambda, so the skip is recorded and this function still
  // returns false.
  [&] { GTEST_SKIP() << "peer tool missing (run scripts/install-deps.sh): " << name << "; case left out"; }();
  return false;
}

namespace {

// One row of the peer table: the format, the program that must be on the PATH, and the shell
// command run against the archive.
struct PeerCheck {
  ArchiveFormat format;
  const char* tool;
  const char* command;  // for the archive in $A: exit 0 when sound; prints the names or the content
};

// Where a format has its own test step, it runs first and && lets the listing or decompression run
// only after it passes; Tar has no test step, and Zip and SevenZ share the 7zz rows.
constexpr PeerCheck kPeerChecks[] = {
    {ArchiveFormat::Zip, "7zz", "7zz t \"$A\" >/dev/null && 7zz l -ba \"$A\""},
    {ArchiveFormat::SevenZ, "7zz", "7zz t \"$A\" >/dev/null && 7zz l -ba \"$A\""},
    {ArchiveFormat::Tar, "tar", "tar tf \"$A\""},
    {ArchiveFormat::TarGz, "gzip", "gzip -t \"$A\" && tar tzf \"$A\""},
    {ArchiveFormat::TarXz, "xz", "xz -t \"$A\" && tar tJf \"$A\""},
    {ArchiveFormat::TarZst, "zstd", "zstd -qt \"$A\" && tar --zstd -tf \"$A\""},
    {ArchiveFormat::TarBz2, "bzip2", "bzip2 -t \"$A\" && tar tjf \"$A\""},
    {ArchiveFormat::Gz, "gzip", "gzip -t \"$A\" && gzip -dc \"$A\""},
    {ArchiveFormat::Xz, "xz", "xz -t \"$A\" && xz -dc \"$A\""},
    {ArchiveFormat::Zst, "zstd", "zstd -qt \"$A\" && zstd -qdc \"$A\""},
    {ArchiveFormat::Bz2, "bzip2", "bzip2 -t \"$A\" && bzip2 -dc \"$A\""},
};

// Linear scan for the first row of the format; nullptr for a format with no row, such as Rar.
const PeerCheck* peer_check_of(ArchiveFormat format) {
  for (const auto& c : kPeerChecks)
    if (c.format == format) return &c;
  return nullptr;
}

}  // namespace

const char* peer_checker(ArchiveFormat format) {
  const PeerCheck* c = peer_check_of(format);
  // "none" gives callers a printable name for formats without a checker.
  return c ? c->tool : "none";
}

std::string peer_view(ArchiveFormat format, const fs::path& archive) {
  const PeerCheck* c = peer_check_of(format);
  if (!c) return "";
  // A is the shell variable each row's command reads; the braces group the command so that its
  // standard error is dropped and || catches a nonzero exit from its last step by printing a
  // marker.
  const std::string out = run_output("A=" + sh_quote(archive.string()) + "; { " + c->command +
                                     "; } 2>/dev/null || printf '\\n(peer found a fault)'");
  // Output ending in the marker counts as a fault and gives "", even when part of a listing was
  // printed before it.
  return out.ends_with("\n(peer found a fault)") ? "" : out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Lists only the folder's own entries, not those of subfolders, sorted by byte value;
  // directory_iterator throws when dir does not exist.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int open_pipe_writer(const fs::path& fifo) {
  for (int tries = 0; tries < 5000; ++tries) {
    // Under POSIX a nonblocking open for writing of a FIFO fails while no reader has it open, so
    // the loop polls instead of blocking with no time limit.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

bool wait_for_done(const Job& job, std::uint64_t bytes) {
  for (int tries = 0; tries < 5000 && job.done() < bytes; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Checked again after the loop, so a count reached during the last sleep still counts.
  return job.done() >= bytes;
}

bool feed_then_cancel(const fs::path& fifo, Job& job, std::size_t bytes, const std::function<void()>& reader,
                      const std::function<void()>& meanwhile) {
  // The reader starts first, because open_pipe_writer succeeds only once the reader has opened the
  // FIFO.
  std::thread worker(reader);
  const int fd = open_pipe_writer(fifo);
  if (fd < 0) {
    worker.join();  // it never opened the pipe, so it has ended
    return false;
  }
  const std::string chunk(bytes, 'c');
  // The && skips the wait when the write was short.
  const bool fed = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(bytes) && wait_for_done(job, bytes);
  if (fed && meanwhile) meanwhile();
  // The cancel happens whether or not feeding succeeded, so that the reader can end and the join
  // below returns.
  job.cancel();
  (void)!::write(fd, chunk.data(), 1);
  // The writing end is closed only after the join, so the reader never meets end of input while it
  // runs.
  worker.join();
  ::close(fd);
  return fed;
}

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace

MeasuredRun run_measured(const std::function<bool()>& work) {
  int pipe_fds[2];
  // A failed pipe or fork gives the default MeasuredRun: false, -1.
  if (pipe(pipe_fds) != 0) return {};
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // Resident memory is read after the peak reset, so the growth is the new peak minus this
    // starting value.
    const long before = status_kib("VmRSS");
    const long ok = work() ? 1 : 0;
    // Both values are longs so that a single write carries them.
    const long result[2] = {ok, status_kib("VmHWM") - before};
    (void)!::write(pipe_fds[1], result, sizeof result);
    // _exit ends the child without running exit handlers or the static destructors it shares with
    // the test process, and it never returns into the test framework.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent's copy of the write end is closed, so if the child ends without writing, the read
  // below gets end of file instead of waiting, and these defaults stay.
  long result[2] = {0, -1};
  const auto got = ::read(pipe_fds[0], result, sizeof result);
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child before the result is used.
  waitpid(child, &status, 0);
  // Anything but both values counts as a failed run.
  if (got != static_cast<ssize_t>(sizeof result)) return {};
  return {result[0] == 1, result[1]};
}

io::Result<std::size_t> CancellingReader::read(std::span<std::uint8_t> buf) {
  // Every byte is 'z', and a non-empty buffer is always filled, so the input never ends.
  std::fill(buf.begin(), buf.end(), 'z');
  given_ += buf.size();
  // Cancels on the call that brings the total to after_ or beyond, and again on each later call:
  // with after_ 10 and 4-byte buffers, the third call, at 12 bytes, cancels.
  if (given_ >= after_) job_.cancel();
  return buf.size();
}

fs::path slow_tar_bz2(const fs::path& dir) {
  const fs::path out = dir / "slow.tar.bz2";
  // The script compresses one 32 MiB block of zeros once and writes that stream 256 times, after a
  // compressed GNU tar header announcing 256 × 32 MiB. The last stream holds the header of
  // after.txt, its five bytes padded to a 512-byte block, and 1024 zero bytes that end the tar.
  const std::string script =
      "import bz2, sys, tarfile\n"
      "chunk, chunks = 32 << 20, 256\n"
      "zeros = bz2.compress(bytes(chunk), 9)\n"
      "def header(name, size):\n"
      "    i = tarfile.TarInfo(name); i.size = size\n"
      "    return i.tobuf(format=tarfile.GNU_FORMAT)\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "    f.write(bz2.compress(header('huge.bin', chunks * chunk)))\n"
      "    for _ in range(chunks): f.write(zeros)\n"
      "    f.write(bz2.compress(header('after.txt', 5) + b'after'.ljust(512, b'\\0') + bytes(1024)))\n";
  // The script is written into dir and run from there, so its relative name resolves.
  std::ofstream(dir / "slow.py") << script;
  // When python3 fails, an empty path is returned.
  if (run("/usr/bin/python3 slow.py " + sh_quote(out.string()), dir) != 0) return {};
  return out;
}

}  // namespace pz::test
