// 7z extraction speed and peak memory: the engine beside 7zz x on one archive
// that 7zz made from a generated corpus (7zz a -t7z -mx=5, LZMA2 on every
// processor, solid).
//
//   sevenz_read_bench [corpus MiB, default 256] [work folder, default temp] [rounds, default 3]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "pz/read.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

void report(const std::string& label, const ChildRun& run, std::uint64_t output) {
  if (run.wall < 0) {
    std::printf("%-26s failed\n", label.c_str());
    return;
  }
  std::printf("%-26s %7.2f s  %7.1f MB/s  cpu %6.1f s  peak %6.0f MiB\n", label.c_str(), run.wall,
              static_cast<double>(output) / 1e6 / run.wall, run.cpu, run.peak_mib);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (!have_tool("7zz")) {
    std::fprintf(stderr, "7zz is needed to make the archive\n");
    return 1;
  }
  const Scratch work(base, "pz-7z-read-bench");
  const MixedCorpus corpus = make_mixed_corpus(work / "corpus", mib << 20);
  if (!run_in(work.path(), "7zz a -t7z -bd -mx=5 peer.7z corpus > /dev/null")) return 1;
  const fs::path archive = work / "peer.7z";
  std::printf("corpus: %.1f MiB in %zu files; archive (7zz -mx=5): %.1f MiB\n", static_cast<double>(corpus.bytes) / (1 << 20),
              corpus.files, static_cast<double>(fs::file_size(archive)) / (1 << 20));
  std::printf("MB/s of extracted data; each run into a fresh folder\n\n");

  auto fresh = [&](const char* name) {
    fs::remove_all(work / name);
    return work / name;
  };
  for (int round = 0; round < rounds; ++round) {
    const fs::path ours = fresh("ours");
    report("ours: extract", in_child([&] {
             auto r = read::extract(archive, ours, ExtractOptions{}, Job::create());
             if (!r) std::fprintf(stderr, "ours: %s\n", r.error().display().c_str());
             return r.has_value() && r->empty();
           }),
           corpus.bytes);
    const fs::path peer = fresh("peer");
    report("7zz x", in_child([&] { return run_in(work.path(), "7zz x -bd -opeer peer.7z > /dev/null"); }), corpus.bytes);
    fresh("peer");
    report("7zz x -mmt=1", in_child([&] { return run_in(work.path(), "7zz x -bd -mmt=1 -opeer peer.7z > /dev/null"); }),
           corpus.bytes);
    report("ours: test", in_child([&] {
             auto r = read::test(archive, {}, Job::create());
             return r.has_value() && r->bad.empty();
           }),
           corpus.bytes);
    report("7zz t", in_child([&] { return run_in(work.path(), "7zz t -bd peer.7z > /dev/null"); }), corpus.bytes);
    std::printf("\n");
  }
  return 0;
}
