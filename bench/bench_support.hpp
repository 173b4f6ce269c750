// What the benchmarks share: a seeded generator, corpus data of a few kinds,
// a scratch folder, running peer tools and timing.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace pz::bench {

namespace fs = std::filesystem;

// xorshift64: fast, and the same corpus on every run for a given seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t x_;
};

// Prose-like text: words from a fixed vocabulary, frequent words far more
// likely than rare ones, in lines and paragraphs.
inline std::string text_like(std::size_t n, Rng& rng) {
  static const std::vector<std::string> vocabulary = [] {
    Rng r(42);
    std::vector<std::string> words;
    const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      const std::size_t len = 2 + r.below(4) + r.below(5);
      for (std::size_t k = 0; k < len; ++k) w += letters[r.below(r.below(26) + 1)];
      words.push_back(w);
    }
    return words;
  }();
  std::string out;
  out.reserve(n + 16);
  std::size_t line = 0;
  while (out.size() < n) {
    // Squaring the draw favours the first words of the list.
    const std::uint64_t a = rng.below(vocabulary.size());
    const std::string& w = vocabulary[a * a / vocabulary.size()];
    out += w;
    line += w.size() + 1;
    if (line > 72) {
      out += rng.below(8) == 0 ? ".\n\n" : "\n";
      line = 0;
    } else {
      out += rng.below(12) == 0 ? ", " : " ";
    }
  }
  out.resize(n);
  return out;
}

// Incompressible bytes.
inline std::string random_bytes(std::size_t n, Rng& rng) {
  std::string out(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng.next() >> 56);
  return out;
}

// Writes a corpus file, making its folders.
inline void save(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Log-like records that differ in a few fields: long matches everywhere.
inline std::string log_like(std::size_t n, Rng& rng) {
  static const char* levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  static const char* events[] = {"request served", "cache miss", "connection reused", "retrying upload",
                                 "session opened", "session closed"};
  std::string out;
  out.reserve(n + 256);
  char line[256];
  std::uint64_t t = 1700000000000ull;
  while (out.size() < n) {
    t += rng.below(500);
    const int len = std::snprintf(line, sizeof line, "%llu [%s] worker-%02llu %s id=%08llx bytes=%llu\n",
                                  static_cast<unsigned long long>(t), levels[rng.below(4)],
                                  static_cast<unsigned long long>(rng.below(16)), events[rng.below(6)],
                                  static_cast<unsigned long long>(rng.below(1 << 20)),
                                  static_cast<unsigned long long>(rng.below(100000)));
    out.append(line, static_cast<std::size_t>(len));
  }
  out.resize(n);
  return out;
}

struct MixedCorpus {
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// A corpus of about `total` bytes under `root`: roughly 45% text, 20% random,
// 35% log lines; per kind, half in many small files (4 to 64 KiB) and half in
// a few large ones (up to 24 MiB).
inline MixedCorpus make_mixed_corpus(const fs::path& root, std::uint64_t total) {
  Rng rng(7);
  MixedCorpus c;
  const struct {
    const char* kind;
    double share;
    std::function<std::string(std::size_t, Rng&)> make;
  } kinds[] = {{"text", 0.45, text_like}, {"random", 0.20, random_bytes}, {"logs", 0.35, log_like}};
  for (const auto& k : kinds) {
    const std::uint64_t budget = static_cast<std::uint64_t>(static_cast<double>(total) * k.share);
    std::uint64_t small = 0;
    for (int i = 0; small < budget / 2; ++i) {
      const std::size_t size = 4096 + rng.below(60 * 1024);
      save(root / k.kind / ("small-" + std::to_string(i / 100)) / (std::to_string(i) + ".dat"), k.make(size, rng));
      small += size, c.bytes += size, ++c.files;
    }
    std::uint64_t large = 0;
    for (int i = 0; large < budget - small; ++i) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(budget - small - large, 24u << 20));
      save(root / k.kind / ("large-" + std::to_string(i) + ".dat"), k.make(size, rng));
      large += size, c.bytes += size, ++c.files;
    }
  }
  return c;
}

// A corpus of about `total` bytes under `root` in many files, as an installed
// system holds them: 20,000 tiny files (10 bytes to 2 KiB: sources, settings),
// small ones of half a KiB to 8 KiB, a few large logs and texts, and about a tenth
// in programs copied from /usr/bin (which 7-Zip puts behind its branch
// filter, in a block of their own).
inline MixedCorpus make_many_files_corpus(const fs::path& root, std::uint64_t total) {
  Rng rng(11);
  MixedCorpus c;
  const auto add = [&](const fs::path& p, const std::string& data) {
    save(p, data);
    c.bytes += data.size(), ++c.files;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::size_t size = 10 + rng.below(2038);
    const fs::path p = root / "tiny" / std::to_string(i / 250) / (std::to_string(i) + (i % 3 ? ".h" : ".conf"));
    add(p, i % 2 ? text_like(size, rng) : log_like(size, rng));
  }
  std::vector<fs::path> programs;
  for (const auto& e : fs::directory_iterator("/usr/bin"))
    if (e.is_regular_file() && !e.is_symlink()) programs.push_back(e.path());
  std::sort(programs.begin(), programs.end());
  std::uint64_t copied = 0;
  for (const fs::path& p : programs) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(p, ec);
    if (ec || size > total / 40 || copied + size > total / 10) continue;
    fs::create_directories(root / "bin");
    if (fs::copy_file(p, root / "bin" / p.filename(), ec)) copied += size, c.bytes += size, ++c.files;
  }
  for (int i = 0; c.bytes < total / 2; ++i) {
    const std::size_t size = 512 + rng.below(7680);
    const fs::path p = root / "small" / std::to_string(i / 200) / (std::to_string(i) + (i % 4 ? ".txt" : ".dat"));
    add(p, i % 4 == 0 ? random_bytes(size, rng) : i % 2 ? text_like(size, rng) : log_like(size, rng));
  }
  for (int i = 0; c.bytes < total; ++i) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(total - c.bytes, 16u << 20));
    add(root / "large" / (std::to_string(i) + ".log"), i % 2 ? text_like(size, rng) : log_like(size, rng));
  }
  return c;
}

// A fresh folder `prefix-XXXXXX` under `base`, removed with its contents.
// A benchmark cannot go on without it, so failing to make one ends the program.
class Scratch {
 public:
  Scratch(const fs::path& base, const std::string& prefix) {
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Single-quotes a word for the shell.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Runs a shell command; true when it exits with 0.
inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The same, run in `cwd`.
inline bool run_in(const fs::path& cwd, const std::string& command) {
  return shell("cd " + quote(cwd.string()) + " && " + command);
}

inline bool have_tool(const std::string& name) { return shell("command -v " + quote(name) + " > /dev/null"); }

// Seconds of one piece of work, by the wall clock and in CPU time (user and
// system, of this process and the tools it ran); -1 for both when it failed.
struct Timing {
  double wall = -1, cpu = -1;
};

inline double cpu_now() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

inline Timing timed(const std::function<bool()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_now();
  if (!work()) return {};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_now() - c0};
}

// Wall-clock seconds and peak memory of work done in a child process (a
// forked copy of this one; work that runs a tool counts the tool's memory).
// The peak starts at this process's resident size: for small peaks, measure
// through `measured` below.
struct ChildRun {
  double wall = -1;
  double cpu = -1;  // user and system seconds, of the child and what it ran
  double peak_mib = -1;
  double user = -1, system = -1;  // the two parts of `cpu`, where measured apart
};

inline ChildRun in_child(const std::function<bool()>& work) {
  std::fflush(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// A program built beside the running one (bench/engine_run, bench/measured_run).
inline fs::path beside_this_program(const std::string& name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(name) : self.parent_path() / name;
}

// Runs `argv` in `cwd` as the child of bench/measured_run, a small process,
// so that its peak memory is its own whatever the size of this one, for our
// programs and the peer tools alike. The CPU time and peak cover what it ran
// (the peak counts every process it runs at once).
inline ChildRun measured(const fs::path& cwd, const std::vector<std::string>& argv) {
  static const fs::path helper = beside_this_program("measured_run");
  const fs::path result = cwd / ".measured-run";
  fs::remove(result);
  std::vector<std::string> words = {helper.string(), result.string()};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(result);
  ChildRun r;
  double kib = -1;
  if (!(in >> r.wall >> r.user >> r.system >> kib)) return {};
  r.cpu = r.user + r.system;
  r.peak_mib = kib / 1024.0;
  return r;
}

}  // namespace pz::bench
