// One engine operation as the back end calls it, as a program of its own, so
// that a benchmark can time it and read its peak memory exactly as it does
// for a peer tool.
//
//   engine_run compress FORMAT LEVEL OUTPUT INPUT...   (FORMAT: zip, 7z, tar-gz, gz, ...)
//   engine_run extract ARCHIVE DESTINATION
//   engine_run test ARCHIVE
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pz/read.hpp"
#include "pz/write.hpp"

using namespace pz;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: engine_run compress FORMAT LEVEL OUTPUT INPUT...\n"
               "       engine_run extract ARCHIVE DESTINATION\n"
               "       engine_run test ARCHIVE\n");
  return 2;
}

// The processors this run may use: what the peers (7zz, xz -T0) count, so
// that under taskset both sides start as many threads.
std::uint32_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::uint32_t>(CPU_COUNT(&set));
}

int failed(const CoreError& e) {
  std::fprintf(stderr, "engine_run: %s\n", e.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string op = argv[1];
  if (op == "compress" && argc >= 6) {
    const auto format = format_from_name(argv[2]);
    if (!format) return usage();
    CompressOptions options;
    options.format = *format;
    options.level = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    options.threads = usable_processors();
    const std::vector<std::filesystem::path> inputs(argv + 5, argv + argc);
    if (auto r = write::compress(inputs, argv[4], options, Job::create()); !r) return failed(r.error());
    return 0;
  }
  if (op == "extract" && argc == 4) {
    auto r = read::extract(argv[2], argv[3], ExtractOptions{}, Job::create());
    if (!r) return failed(r.error());
    for (const auto& f : *r) std::fprintf(stderr, "failed: %s: %s\n", f.name.c_str(), f.message.c_str());
    return r->empty() ? 0 : 1;
  }
  if (op == "test" && argc == 3) {
    auto r = read::test(argv[2], std::nullopt, Job::create());
    if (!r) return failed(r.error());
    for (const auto& [name, message] : r->bad) std::fprintf(stderr, "bad: %s: %s\n", name.c_str(), message.c_str());
    return r->bad.empty() ? 0 : 1;
  }
  return usage();
}
