// Runs one program as the child of this small process and writes its wall
// time, CPU time and peak resident memory to a file. A child forked from a
// large process starts with that process's resident size as its peak (and a
// program it executes keeps it), so a benchmark starts every run, ours and
// the peers' alike, through this program to measure them the same way.
//
//   measured_run RESULT_FILE PROGRAM [ARGUMENTS...]
//
// RESULT_FILE gets one line: wall seconds, user and system CPU seconds (of
// the program and what it ran), peak resident KiB. A program that pipes
// through others (tar -xzf runs gzip beside itself) needs the memory of all
// of them at once, so while it runs the resident sizes of the program and
// everything it started are summed every few milliseconds; the peak is the
// larger of that sum's highest value and the largest single process's own
// peak. The exit status is the program's (1 when it did not exit normally).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The children of a process, from every one of its threads.
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::ifstream list(tasks + std::to_string(pid) + "/children");
  for (pid_t child; list >> child;) out.push_back(child);
  return out;
}

long resident_kib(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident KiB of a process and all its descendants now.
long tree_resident_kib(pid_t root) {
  long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    total += resident_kib(pid);
    for (pid_t child : children(pid)) todo.push_back(child);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measured_run RESULT_FILE PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  long tree_peak = 0;
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) {
      std::perror("wait4");
      return 1;
    }
    tree_peak = std::max(tree_peak, tree_resident_kib(pid));
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  const double wall = now() - start;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "%.4f %.4f %.4f %ld\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime),
               std::max(usage.ru_maxrss, tree_peak));
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
