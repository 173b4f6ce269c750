// PPMd reading benchmark: text-like and random corpora packed by 7-Zip with
// PPMd in ZIP (method 98, variant I) and in 7z (variant H), tested and
// extracted by the engine and by `7zz t` / `7zz x`, in MB/s of unpacked data
// by the wall clock and per CPU second (user + system; steadier on a busy
// machine). A dash: the engine does not do that for the format yet.
//
// Usage: ppmd_bench [MiB of text, default 32] [work folder, default temp]
// (the random corpus is a quarter of the text's size).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pz/read.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

std::uint64_t make_corpus(const fs::path& root, std::uint64_t total, bool text) {
  Rng rng(text ? 1 : 2);
  std::uint64_t made = 0;
  for (int i = 0; made < total; ++i) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(total - made, 4 << 20));
    save(root / ("f" + std::to_string(i) + (text ? ".txt" : ".bin")), text ? text_like(size, rng) : random_bytes(size, rng));
    made += size;
  }
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const Scratch scratch(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path(), "pz-ppmd-bench");
  const fs::path& work = scratch.path();
  struct Corpus {
    const char* label;
    fs::path dir;
    std::uint64_t bytes;
  };
  const std::vector<Corpus> corpora = {
      {"text", work / "text", make_corpus(work / "text", mib << 20, true)},
      {"random", work / "random", make_corpus(work / "random", (mib << 20) / 4, false)},
  };
  struct Method {
    const char* label;
    const char* archive;
    std::string switches;
  };
  const std::vector<Method> methods = {
      {"zip o=8 mem=16m", "a.zip", "-tzip -mm=PPMd:o=8:mem=16m"},
      {"zip o=6 mem=64m cut-off", "a.zip", "-tzip -mm=PPMd:o=6:mem=64m:a=1"},
      {"7z o=6 mem=16m", "a.7z", "-t7z -m0=PPMd:o=6:mem=16m"},
      {"7z o=8 mem=64m", "a.7z", "-t7z -m0=PPMd:o=8:mem=64m"},
  };

  std::printf("MB/s of unpacked data, wall clock / per CPU second\n");
  std::printf("%-8s %-24s %8s %14s %14s %14s %14s\n", "corpus", "archive", "size MB", "engine test", "7zz t",
              "engine extract", "7zz x");
  for (const auto& c : corpora) {
    for (const auto& m : methods) {
      const fs::path archive = work / m.archive;
      const fs::path out = work / "out";
      fs::remove(archive);
      if (!run_in(c.dir, "7zz a " + m.switches + " " + quote(archive.string()) + " . >/dev/null")) return 1;
      auto rate = [&](const Timing& t) {
        if (t.wall <= 0) return std::string("-");
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f / %.1f", c.bytes / 1e6 / t.wall, c.bytes / 1e6 / t.cpu);
        return std::string(buf);
      };
      const Timing ours_test = timed([&] {
        auto r = read::test(archive, {}, Job::create());
        return r.has_value() && r->bad.empty();
      });
      const Timing peer_test = timed([&] { return shell("7zz t " + quote(archive.string()) + " >/dev/null"); });
      fs::remove_all(out);
      const Timing ours = timed([&] {
        auto r = read::extract(archive, out, {}, Job::create());
        return r.has_value() && r->empty();
      });
      fs::remove_all(out);
      const Timing peer =
          timed([&] { return shell("7zz x -y " + quote(archive.string()) + " -o" + quote(out.string()) + " >/dev/null"); });
      fs::remove_all(out);
      std::printf("%-8s %-24s %8.1f %14s %14s %14s %14s\n", c.label, m.label, fs::file_size(archive) / 1e6,
                  rate(ours_test).c_str(), rate(peer_test).c_str(), rate(ours).c_str(), rate(peer).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
