// 7z writing speed, ratio and peak memory: the engine's writer (LZMA2 in
// chunks on every processor) beside 7zz a -t7z on one generated corpus.
//
//   sevenz_write_bench [corpus MiB, default 256] [level, default 5] [work folder, default temp]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "pz/write.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

void report(const std::string& label, const ChildRun& run, std::uint64_t input, const fs::path& archive) {
  if (run.wall < 0) {
    std::printf("%-24s failed\n", label.c_str());
    return;
  }
  const double ratio = static_cast<double>(fs::file_size(archive)) / static_cast<double>(input);
  std::printf("%-24s %7.2f s  %6.1f MB/s  cpu %7.1f s  ratio %.4f  peak %6.0f MiB\n", label.c_str(), run.wall,
              static_cast<double>(input) / 1e6 / run.wall, run.cpu, ratio, run.peak_mib);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint32_t level = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 5;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const Scratch work(base, "pz-7z-write-bench");
  const MixedCorpus corpus = make_mixed_corpus(work / "corpus", mib << 20);
  std::printf("corpus: %.1f MiB in %zu files; %u processors; level %u\n\n", static_cast<double>(corpus.bytes) / (1 << 20),
              corpus.files, write::requested_threads(0), level);

  CompressOptions options;
  options.format = ArchiveFormat::SevenZ;
  options.level = level;
  report("ours: compress", in_child([&] {
           auto r = write::compress({work / "corpus"}, work / "ours.7z", options, Job::create());
           if (!r) std::fprintf(stderr, "ours: %s\n", r.error().display().c_str());
           return r.has_value();
         }),
         corpus.bytes, work / "ours.7z");

  if (have_tool("7zz")) {
    const std::string mx = "-mx=" + std::to_string(level);
    report("7zz a -t7z " + mx, in_child([&] { return run_in(work.path(), "7zz a -t7z -bd " + mx + " peer.7z corpus > /dev/null"); }),
           corpus.bytes, work / "peer.7z");
  }
  return 0;
}
