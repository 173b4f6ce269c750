// Every engine operation the other benchmarks measure, beside its peer tool,
// on one generated corpus, in one table: wall time and CPU time (medians of
// the runs, ours and the peer's interleaved), ours ÷ peer for each, the user
// and system parts of the CPU time, the archive's ratio and the peak memory
// of both. One row extracts a second corpus, of many small files (as an
// installed system holds them), from a solid 7z made by 7zz. Our side runs as bench/engine_run, a program like the
// peers', and every run, ours and the peer's, is started by the small
// bench/measured_run, so both memory columns measure the same thing: the
// peak resident size of the run with every process it runs at once (a peer
// that pipes through a compressor counts both processes).
//
//   all_bench [corpus MiB, default 256] [runs, default 3] [work folder, default temp] [only rows whose
//             operation contains this text]
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

struct Side {
  std::vector<double> walls, cpus, users, systems, peaks;
  std::uint64_t archive = 0;  // bytes of what a compression made
  bool failed = false;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

// One row: an operation of ours (engine_run's arguments) and of a peer (a
// shell command), both run in the work folder. `prepare` runs before every
// run, untimed (it clears an extraction's output); `output` is the archive a
// compression makes (nothing for an extraction), removed before each run.
struct Operation {
  std::string name, peer_label;
  std::vector<std::string> ours;
  std::string peer_command;
  std::function<void()> prepare;
  fs::path ours_output, peer_output;
};

void measure(const Operation& op, const fs::path& work, int runs, std::uint64_t input_bytes) {
  Side ours, peer;
  for (int i = 0; i < runs && !ours.failed && !peer.failed; ++i) {
    for (Side* side : {&ours, &peer}) {
      if (op.prepare) op.prepare();
      const fs::path& output = side == &ours ? op.ours_output : op.peer_output;
      if (!output.empty()) fs::remove(output);
      // Each run starts with nothing of the runs before it still to be
      // written to the disk: that writing would be charged to whichever run
      // comes next.
      ::sync();
      // The shell gives its place to the peer, so that it is not counted.
      const std::vector<std::string> peer_argv = {"sh", "-c", "exec " + op.peer_command};
      const ChildRun r = measured(work, side == &ours ? op.ours : peer_argv);
      if (r.wall < 0) {
        side->failed = true;
        break;
      }
      side->walls.push_back(r.wall);
      side->cpus.push_back(r.cpu);
      side->users.push_back(r.user);
      side->systems.push_back(r.system);
      side->peaks.push_back(r.peak_mib);
    }
  }
  if (!op.ours_output.empty() && fs::exists(op.ours_output)) ours.archive = fs::file_size(op.ours_output);
  if (!op.peer_output.empty() && fs::exists(op.peer_output)) peer.archive = fs::file_size(op.peer_output);
  if (op.prepare) op.prepare();

  const auto ratio = [&](const Side& s) {
    char b[16] = "     -";
    if (s.archive) std::snprintf(b, sizeof b, "%6.4f", static_cast<double>(s.archive) / static_cast<double>(input_bytes));
    return std::string(b);
  };
  if (ours.failed || peer.failed) {
    std::printf("%-24s %-30s %s\n", op.name.c_str(), op.peer_label.c_str(),
                ours.failed ? "OURS FAILED" : "PEER FAILED");
    return;
  }
  const double ow = median(ours.walls), pw = median(peer.walls);
  const double oc = median(ours.cpus), pc = median(peer.cpus);
  const double om = *std::max_element(ours.peaks.begin(), ours.peaks.end());
  const double pm = *std::max_element(peer.peaks.begin(), peer.peaks.end());
  std::printf("%-24s %-30s %7.2f %7.2f %6.2f  %7.2f %7.2f %6.2f  %6.2f %6.2f %6.2f %6.2f   %s %s  %7.0f %7.0f %6.2f\n",
              op.name.c_str(), op.peer_label.c_str(), ow, pw, ow / pw, oc, pc, pc > 0 ? oc / pc : 0.0,
              median(ours.users), median(peer.users), median(ours.systems), median(peer.systems),
              ratio(ours).c_str(), ratio(peer).c_str(), om, pm, om / pm);
  std::fflush(stdout);
}

// The archives the extractions read, made by the peers (the .xz and .zst hold
// the corpus's files one after another: single streams, not tars), each by
// its command in the work folder.
const std::vector<std::pair<std::string, std::string>> kInputs = {
    {"in.tar.zst", "tar -I zstd -cf in.tar.zst corpus"},
    {"in.tar.gz", "tar -czf in.tar.gz corpus"},
    {"in.tar.xz", "tar -I 'xz -T0' -cf in.tar.xz corpus"},
    {"blob.zst", "find corpus -type f | sort | xargs cat > blob && zstd -q --rm blob -o blob.zst"},
    {"blob.xz", "find corpus -type f | sort | xargs cat > blob && xz -T0 blob"},
    {"in.zip", "7zz a -tzip -bd -mx5 in.zip corpus >/dev/null"},
    {"in.rar", "rar a -idq -m3 in.rar corpus"},
    {"in-solid.rar", "rar a -idq -m3 -s in-solid.rar corpus"},
    // Two solid blocks: the programs behind BCJ, the rest.
    {"many.7z", "7zz a -t7z -bd -mx5 many.7z many >/dev/null"},
};

// The archive an operation of ours reads: what `extract` and `test` name.
std::string input_of(const Operation& op) {
  const auto& a = op.ours;
  return a.size() > 2 && (a[1] == "extract" || a[1] == "test") ? a[2] : std::string();
}

// Makes the archives that the operations read, once each.
void make_inputs(const fs::path& work, const std::vector<const Operation*>& operations) {
  for (const auto& [file, command] : kInputs) {
    const bool needed = std::any_of(operations.begin(), operations.end(),
                                    [&](const Operation* op) { return input_of(*op) == file; });
    if (needed && !run_in(work, command)) std::fprintf(stderr, "making %s failed; its rows fail\n", file.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const std::string only = argc > 4 ? argv[4] : "";
  for (const char* tool : {"tar", "zstd", "xz", "gzip", "pigz", "7zz", "rar", "unrar"})
    if (!have_tool(tool)) std::fprintf(stderr, "missing peer tool: %s (its rows fail)\n", tool);

  const Scratch scratch(base, "pz-all-bench");
  const fs::path& work = scratch.path();
  const fs::path corpus = work / "corpus";
  const MixedCorpus c = make_mixed_corpus(corpus, mib << 20);
  const fs::path out = work / "out";
  const auto clear_out = [out] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  const auto w = [&](const std::string& name) { return work / name; };
  const std::string q_out = quote(out.string());

  const fs::path engine = beside_this_program("engine_run");
  const auto ours = [&](std::vector<std::string> args) {
    args.insert(args.begin(), engine.string());
    return args;
  };
  const std::vector<Operation> operations = {
      {"compress ZIP (5)", "7zz a -tzip -mx5", ours({"compress", "zip", "5", "o.zip", "corpus"}),
       "7zz a -tzip -bd -mx5 p.zip corpus >/dev/null", {}, w("o.zip"), w("p.zip")},
      {"compress 7z (1)", "7zz a -t7z -mx1", ours({"compress", "7z", "1", "o1.7z", "corpus"}),
       "7zz a -t7z -bd -mx1 p1.7z corpus >/dev/null", {}, w("o1.7z"), w("p1.7z")},
      {"compress 7z (5)", "7zz a -t7z -mx5", ours({"compress", "7z", "5", "o5.7z", "corpus"}),
       "7zz a -t7z -bd -mx5 p5.7z corpus >/dev/null", {}, w("o5.7z"), w("p5.7z")},
      {"compress 7z (9)", "7zz a -t7z -mx9", ours({"compress", "7z", "9", "o9.7z", "corpus"}),
       "7zz a -t7z -bd -mx9 p9.7z corpus >/dev/null", {}, w("o9.7z"), w("p9.7z")},
      {"compress tar.gz (6)", "tar -I 'pigz -6'", ours({"compress", "tar-gz", "6", "o.tar.gz", "corpus"}),
       "tar -I 'pigz -6' -cf p.tar.gz corpus", {}, w("o.tar.gz"), w("p.tar.gz")},
      {"compress tar.zst (5)", "tar -I 'zstd -T0 -7'", ours({"compress", "tar-zst", "5", "o.tar.zst", "corpus"}),
       "tar -I 'zstd -T0 -7' -cf p.tar.zst corpus", {}, w("o.tar.zst"),
       w("p.tar.zst")},
      {"extract tar.zst", "tar -I zstd -xf", ours({"extract", "in.tar.zst", out.string()}),
       "tar -I zstd -xf in.tar.zst -C " + q_out, clear_out, {}, {}},
      {"extract tar.gz", "tar -xzf", ours({"extract", "in.tar.gz", out.string()}), "tar -xzf in.tar.gz -C " + q_out,
       clear_out, {}, {}},
      {"extract tar.xz (xz -T0)", "tar -I 'xz -T0' -xf", ours({"extract", "in.tar.xz", out.string()}),
       "tar -I 'xz -T0' -xf in.tar.xz -C " + q_out, clear_out, {}, {}},
      {"decompress .xz", "xz -d -T0", ours({"extract", "blob.xz", out.string()}),
       "xz -d -T0 -c blob.xz > " + quote((out / "blob").string()), clear_out, {}, {}},
      {"decompress .zst", "zstd -d", ours({"extract", "blob.zst", out.string()}),
       "zstd -q -d blob.zst -o " + quote((out / "blob").string()), clear_out, {}, {}},
      {"extract ZIP", "7zz x", ours({"extract", "in.zip", out.string()}),
       "7zz x -bd -y -o" + q_out + " in.zip >/dev/null", clear_out, {}, {}},
      {"extract 7z (many files)", "7zz x", ours({"extract", "many.7z", out.string()}),
       "7zz x -bd -y -o" + q_out + " many.7z >/dev/null", clear_out, {}, {}},
      {"extract RAR (-m3)", "unrar x", ours({"extract", "in.rar", out.string()}),
       "unrar x -idq -y in.rar " + q_out + "/", clear_out, {}, {}},
      {"extract RAR (-m3, solid)", "unrar x", ours({"extract", "in-solid.rar", out.string()}),
       "unrar x -idq -y in-solid.rar " + q_out + "/", clear_out, {}, {}},
      {"test RAR (-m3)", "unrar t", ours({"test", "in.rar"}), "unrar t -idq in.rar", {}, {}, {}},
      {"test RAR (-m3, solid)", "unrar t", ours({"test", "in-solid.rar"}), "unrar t -idq in-solid.rar", {}, {}, {}},
  };
  std::vector<const Operation*> selected;
  for (const Operation& op : operations)
    if (op.name.find(only) != std::string::npos) selected.push_back(&op);
  if (std::any_of(selected.begin(), selected.end(), [](const Operation* op) { return input_of(*op) == "many.7z"; })) {
    const MixedCorpus many = make_many_files_corpus(work / "many", mib << 20);
    std::printf("many-files corpus: %.1f MiB in %zu files\n", static_cast<double>(many.bytes) / (1 << 20), many.files);
  }
  make_inputs(work, selected);
  ::sync();  // the corpus and the archives are on the disk before any run
  std::printf("corpus: %.1f MiB in %zu files; %ld processors; %d runs each, ours and the peer's interleaved\n",
              static_cast<double>(c.bytes) / (1 << 20), c.files, ::sysconf(_SC_NPROCESSORS_ONLN), runs);
  std::printf("load average at the start: %s\n", load_average().c_str());
  std::printf(
      "wall, cpu: median seconds (cpu: user and system of all the run's threads and processes; user, sys: its two "
      "parts);\nratio: archive / input; memory: peak resident MiB of the run, all its processes together\n\n");
  std::printf("%-24s %-30s %7s %7s %6s  %7s %7s %6s  %6s %6s %6s %6s   %6s %6s  %7s %7s %6s\n", "operation", "peer",
              "wall", "peer", "÷", "cpu", "peer", "÷", "user", "peer", "sys", "peer", "ratio", "peer", "ours MB",
              "peer MB", "÷");
  for (const Operation* op : selected) measure(*op, work, runs, c.bytes);
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  return 0;
}
