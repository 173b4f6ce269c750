// Extraction benchmark for ZIP: builds a mixed corpus (text-like, random and
// repetitive files), packs it with Info-ZIP (Deflate and stored) and 7-Zip
// (Deflate64, AES-256), then extracts each archive with the engine, with
// unzip and with 7zz, printing throughput in MB/s of extracted data, by the
// wall clock and per CPU second (user + system; steadier on a busy machine).
//
// Usage: zip_read_bench [MiB of corpus, default 256] [work folder, default temp]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pz/read.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

// One random block over and over: long matches at a distance.
std::string repetitive(std::size_t n, Rng& rng) {
  const std::string unit = random_bytes(1000 + rng.below(30000), rng);
  std::string out;
  out.reserve(n + unit.size());
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

std::uint64_t make_corpus(const fs::path& root, std::uint64_t total) {
  Rng rng(1);
  std::uint64_t made = 0;
  int i = 0;
  while (made < total) {
    const std::size_t size = 4096 + rng.below(rng.below(8) == 0 ? 8 << 20 : 256 << 10);
    const auto kind = rng.below(10);
    const std::string data = kind < 6 ? text_like(size, rng) : kind < 8 ? random_bytes(size, rng) : repetitive(size, rng);
    save(root / ("d" + std::to_string(i % 17)) / ("f" + std::to_string(i) + ".dat"), data);
    made += data.size();
    ++i;
  }
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const Scratch scratch(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path(), "pz-zip-read-bench");
  const fs::path& work = scratch.path();
  const std::uint64_t bytes = make_corpus(work / "corpus", mib << 20);
  std::printf("corpus: %.1f MB in %s\n", bytes / 1e6, (work / "corpus").c_str());

  struct Archive {
    const char* label;
    std::string make;
    std::optional<std::string> password;
    bool unzip_reads;
  };
  const std::vector<Archive> archives = {
      {"Deflate (zip -6)", "zip -q -r -6 ../a.zip .", {}, true},
      {"stored (zip -0)", "zip -q -r -0 ../a.zip .", {}, true},
      {"Deflate64 (7zz)", "7zz a -tzip -mm=Deflate64 -mx=5 ../a.zip . >/dev/null", {}, false},
      {"Deflate AES-256 (7zz)", "7zz a -tzip -mm=Deflate -mx=5 -psecret -mem=AES256 ../a.zip . >/dev/null", "secret",
       false},
  };
  const std::string corpus = (work / "corpus").string();
  const std::string zip = (work / "a.zip").string();
  const std::string out = (work / "out").string();
  std::printf("MB/s of extracted data, wall clock / per CPU second\n");
  std::printf("%-24s %8s %16s %16s %16s\n", "archive", "size MB", "engine", "unzip", "7zz -mmt=1");
  for (const auto& a : archives) {
    fs::remove(zip);
    if (!run_in(corpus, a.make)) return 1;
    auto rate = [&](const Timing& t) {
      char buf[64];
      if (t.wall <= 0) return std::string("-");
      std::snprintf(buf, sizeof buf, "%.0f / %.0f", bytes / 1e6 / t.wall, bytes / 1e6 / t.cpu);
      return std::string(buf);
    };
    auto clean = [&] { fs::remove_all(out); };

    clean();
    ExtractOptions options;
    options.password = a.password;
    const Timing ours = timed([&] { return read::extract(zip, out, options, Job::create()).has_value(); });
    clean();
    const std::string pw = a.password ? " -P " + *a.password : "";
    const Timing unzip =
        a.unzip_reads ? timed([&] { return shell("unzip -q -o" + pw + " " + quote(zip) + " -d " + quote(out)); }) : Timing{};
    clean();
    const std::string pw7 = a.password ? " -p" + *a.password : "";
    const Timing sevenz = timed([&] { return shell("7zz x -y -mmt=1" + pw7 + " " + quote(zip) + " -o" + quote(out) + " >/dev/null"); });
    clean();
    std::printf("%-24s %8.1f %16s %16s %16s\n", a.label, fs::file_size(zip) / 1e6, rate(ours).c_str(),
                rate(unzip).c_str(), rate(sevenz).c_str());
  }
  return 0;
}
