// Extraction of many small entries: one name for all of them beside as many
// distinct names, so that the cost of finding free names (Rename) and of
// replacing (Replace with keep_going) shows against plain creation. Archives
// are a ZIP and a tar made with Python; the engine runs beside unzip and 7zz
// on the same archives. Prints wall-clock seconds and the ratio of one name
// to distinct names.
//
// Usage: extract_names_bench [entries, default 70000] [work folder, default temp]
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

// Writes `count` entries of 16 bytes each to a ZIP (stored) and a tar, all
// named same.txt or each its own name.
bool make_archives(const fs::path& work, std::uint64_t count) {
  const std::string script =
      "import io, sys, tarfile, warnings, zipfile\n"
      "warnings.simplefilter('ignore')\n"
      "n = int(sys.argv[1])\n"
      "for kind in ('same', 'distinct'):\n"
      "    name = (lambda i: 'same.txt') if kind == 'same' else (lambda i: 'f%06d.txt' % i)\n"
      "    with zipfile.ZipFile(kind + '.zip', 'w') as z:\n"
      "        for i in range(n): z.writestr(name(i), '%016d' % i)\n"
      "    with tarfile.open(kind + '.tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
      "        for i in range(n):\n"
      "            data = b'%016d' % i\n"
      "            info = tarfile.TarInfo(name(i)); info.size = len(data); info.mode = 0o644\n"
      "            t.addfile(info, io.BytesIO(data))\n";
  save(work / "make.py", script);
  return run_in(work, "/usr/bin/python3 make.py " + std::to_string(count));
}

std::string seconds(const Timing& t) {
  if (t.wall < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", t.wall);
  return buf;
}

std::string ratio(const Timing& same, const Timing& distinct) {
  if (same.wall < 0 || distinct.wall <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", same.wall / distinct.wall);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 70000;
  const Scratch scratch(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path(), "pz-extract-names-bench");
  const fs::path& work = scratch.path();
  if (!make_archives(work, count)) return 1;
  const fs::path out = work / "out";
  auto fresh = [&] {
    std::error_code ec;
    fs::remove_all(out, ec);
  };

  std::printf("%llu entries of 16 bytes; wall-clock seconds; one name / distinct names\n",
              static_cast<unsigned long long>(count));
  std::printf("%-34s %10s %10s %8s\n", "extraction", "one name", "distinct", "ratio");
  auto row = [&](const std::string& label, const std::function<Timing(const std::string&)>& run) {
    fresh();
    const Timing same = run("same");
    fresh();
    const Timing distinct = run("distinct");
    fresh();
    std::printf("%-34s %10s %10s %8s\n", label.c_str(), seconds(same).c_str(), seconds(distinct).c_str(),
                ratio(same, distinct).c_str());
  };
  for (const char* ext : {".zip", ".tar"}) {
    for (const auto& [policy, keep_going, name] :
         {std::tuple{Overwrite::Rename, false, "Rename"}, std::tuple{Overwrite::Replace, true, "Replace, keep_going"}}) {
      row(std::string("engine ") + (ext + 1) + ", " + name, [&](const std::string& kind) {
        ExtractOptions options;
        options.overwrite = policy;
        options.keep_going = keep_going;
        return timed([&] { return read::extract(work / (kind + ext), out, options, Job::create()).has_value(); });
      });
    }
  }
  const std::string o = quote(out.string());
  if (have_tool("unzip"))
    row("unzip -o (replace)", [&](const std::string& kind) {
      return timed([&] { return shell("unzip -q -o " + quote((work / (kind + ".zip")).string()) + " -d " + o); });
    });
  if (have_tool("7zz")) {
    row("7zz x -aou zip (rename)", [&](const std::string& kind) {
      return timed([&] {
        return shell("7zz x -y -aou " + quote((work / (kind + ".zip")).string()) + " -o" + o + " > /dev/null");
      });
    });
  }
  if (have_tool("tar"))
    row("GNU tar -x (replace)", [&](const std::string& kind) {
      return timed([&] {
        std::error_code ec;
        fs::create_directories(out, ec);
        return shell("tar -xf " + quote((work / (kind + ".tar")).string()) + " -C " + o);
      });
    });
  return 0;
}
