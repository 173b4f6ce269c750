// Listing benchmark: what `list_archive` does before the page sees a byte,
// on ZIP archives of many small entries (all in one folder, and in folders of
// 100): the engine's listing, then the JSON text. Prints the best
// of a few runs of each stage beside `7zz l` and `unzip -l` on the same files.
//
// Usage: list_bench [entries, default 200000] [work folder, default temp]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive_queries.hpp"
#include "bench_support.hpp"
#include "pz/read.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

constexpr int kRuns = 3;

// Empty stored entries, as a photo folder of placeholders would give.
bool make_zip(const fs::path& path, long count, long per_folder) {
  const std::string script =
      "import sys, zipfile\n"
      "n, per = int(sys.argv[2]), int(sys.argv[3])\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "    for i in range(n):\n"
      "        d = f'data/part{i // per:05d}' if per else 'data'\n"
      "        z.writestr(f'{d}/photo_{i}.jpg', b'')\n";
  return shell("python3 -c " + quote(script) + " " + quote(path.string()) + " " + std::to_string(count) + " " +
               std::to_string(per_folder));
}

double best_of(const std::function<bool()>& work) {
  double best = -1;
  for (int i = 0; i < kRuns; ++i) {
    const Timing t = timed(work);
    if (t.wall < 0) return -1;
    if (best < 0 || t.wall < best) best = t.wall;
  }
  return best;
}

void bench_archive(const fs::path& zip, const char* label) {
  Listing listing;
  std::string text;
  const double list_s = best_of([&] {
    auto l = read::list(zip, std::nullopt);
    if (!l) return false;
    listing = std::move(*l);
    return true;
  });
  const double text_s = best_of([&] {
    text = app::listing_json_text(listing);
    return true;
  });
  const auto quiet = [&](const std::string& tool) {
    return [&, tool] { return shell(tool + " " + quote(zip.string()) + " > /dev/null 2>&1"); };
  };
  const double sevenz_s = have_tool("7zz") ? best_of(quiet("7zz l")) : -1;
  const double unzip_s = have_tool("unzip") ? best_of(quiet("unzip -l")) : -1;
  std::printf("%-16s %7zu entries  list %6.3f s  JSON text %6.3f s (%.1f MiB)  total %6.3f s"
              "  | 7zz l %6.3f s  unzip -l %6.3f s\n",
              label, listing.entries.size(), list_s, text_s, text.size() / 1048576.0, list_s + text_s, sevenz_s,
              unzip_s);
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 200000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  Scratch scratch(base, "list-bench");
  const fs::path flat = scratch / "flat.zip", nested = scratch / "nested.zip";
  if (!make_zip(flat, count, 0) || !make_zip(nested, count, 100)) {
    std::fprintf(stderr, "could not make the archives (python3 needed)\n");
    return 1;
  }
  std::printf("best of %d runs; wall-clock seconds\n", kRuns);
  bench_archive(flat, "one folder");
  bench_archive(nested, "folders of 100");
  return 0;
}
