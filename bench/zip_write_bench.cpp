// ZIP writing speed and ratio: the engine's writer (libdeflate and zlib
// Deflate, Zstandard) beside 7zz and Info-ZIP zip on one generated corpus.
//
//   zip_write_bench [corpus MiB, default 64] [level, default 5]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "write.hpp"
#include "zip/writer.hpp"
#include "zip/zip_format.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

// Files of 1 KiB to 4 MiB: two thirds text-like, one third incompressible.
std::vector<Item> make_corpus(const fs::path& root, std::uint64_t total) {
  std::vector<Item> items;
  // The first item is the top-level folder, with size 0 and the directory flag set; every file
  // item after it is named below "corpus/".
  items.push_back({"corpus", root, 0, true});
  Rng rng(3);
  std::uint64_t made = 0;
  for (std::uint32_t i = 0; made < total; ++i) {
    // Sizes cycle through 1 KiB << (i % 13), from 1 KiB up to 4 MiB at i = 12. The last file is
    // cut to whatever remains, so the sizes add up to exactly `total`.
    const std::size_t size = std::min<std::uint64_t>(std::size_t{1024} << (i % 13), total - made);
    // Every third file (i % 3 == 2) is random and named .bin; the other files are text-like and
    // named .txt.
    const std::string name = "f" + std::to_string(i) + (i % 3 == 2 ? ".bin" : ".txt");
    save(root / name, i % 3 == 2 ? random_bytes(size, rng) : text_like(size, rng));
    items.push_back({"corpus/" + name, root / name, size, false});
    made += size;
  }
  return items;
}

// Wall-clock seconds of `f`.
double seconds(const std::function<void()>& f) {
  // The void work is wrapped in a lambda that always returns true, so `timed` always sees it as a
  // success.
  const auto always = [&] {
    f();
    return true;
  };
  return timed(always).wall;
}

// Runs a peer tool in `cwd`, saying so when it fails.
void run_peer(const fs::path& cwd, const std::string& cmd) {
  if (!run_in(cwd, cmd)) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

void report(const char* label, double secs, std::uint64_t in, const fs::path& out) {
  const double mb = static_cast<double>(in) / 1e6;
  // The ratio is the output file's size over the input bytes, so lower is better.
  const double ratio = static_cast<double>(fs::file_size(out)) / static_cast<double>(in);
  std::printf("%-34s %8.1f MB/s   ratio %.4f   (%.2f s)\n", label, mb / secs, ratio, secs);
}

// The writer directly, with a chosen Deflate engine (reads like write_archive).
void write_with(const fs::path& out, const std::vector<Item>& items, zip::WriterSettings settings, zip::Method method,
                int level) {
  auto file = io::File::create(out);
  zip::ZipWriter w(std::make_unique<io::File>(std::move(*file)), settings);
  // File data is copied in 8192-byte pieces, through a read buffer of 1 MiB.
  std::vector<std::uint8_t> piece(8192);
  for (const auto& item : items) {
    zip::EntryOptions o;
    o.method = method;
    o.level = level;
    if (item.is_dir) {
      (void)w.add_directory(item.name + "/", o);
      continue;
    }
    (void)w.start_file(item.name, o);
    io::BufReader in(std::make_unique<io::File>(std::move(*io::File::open_read(item.path))), 1 << 20);
    for (;;) {
      auto n = in.read(piece);
      // Copying stops at the end of the file or on its first read error.
      if (!n || *n == 0) break;
      (void)io::write_all(w, std::span(piece).first(*n));
    }
  }
  (void)w.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  // The second argument is the level, not a work folder; atoi gives 0 for text that is not a
  // number.
  const int level = argc > 2 ? std::atoi(argv[2]) : 5;
  const Scratch dir(fs::temp_directory_path(), "pz-zip-write-bench");
  const auto items = make_corpus(dir / "corpus", mib << 20);
  std::uint64_t total = 0;
  for (const auto& i : items) total += i.size;
  std::printf("corpus: %zu files, %.1f MB (2/3 text-like, 1/3 random), level %d\n", items.size() - 1,
              static_cast<double>(total) / 1e6, level);
  const std::string lv = std::to_string(level);

  CompressOptions o;
  o.level = static_cast<std::uint32_t>(level);
  // This row goes through the format's own write path with default options, while the next two
  // call the writer directly with a chosen Deflate engine.
  report("ours: write_archive (Deflate)", seconds([&] { (void)zip::zip_format().write(*io::File::create(dir / "w.zip"), o, items, Job::create()); }),
         total, dir / "w.zip");
  report("ours: libdeflate Deflate", seconds([&] {
           write_with(dir / "ld.zip", items, {.deflate = zip::DeflateEngine::Libdeflate}, zip::Method::Deflate, level);
         }),
         total, dir / "ld.zip");
  report("ours: zlib Deflate", seconds([&] {
           write_with(dir / "zl.zip", items, {.deflate = zip::DeflateEngine::Zlib}, zip::Method::Deflate, level);
         }),
         total, dir / "zl.zip");
  // The options object `o` is reused across runs, so Zstandard is switched off again before the
  // password is set; otherwise the AES run would also use Zstandard.
  o.zip_zstd = true;
  report("ours: write_archive (Zstandard)",
         seconds([&] { (void)zip::zip_format().write(*io::File::create(dir / "zs.zip"), o, items, Job::create()); }), total, dir / "zs.zip");
  o.zip_zstd = false;
  o.password = "secret";
  report("ours: write_archive (Deflate+AES)",
         seconds([&] { (void)zip::zip_format().write(*io::File::create(dir / "aes.zip"), o, items, Job::create()); }), total,
         dir / "aes.zip");

  // Peer tools are timed only when they are installed; when a tool is missing, its rows are left
  // out.
  if (have_tool("7zz")) {
    report(("7zz a -tzip -mx" + lv).c_str(),
           seconds([&] { run_peer(dir / "corpus", "7zz a -tzip -bd -mx" + lv + " ../7z.zip . > /dev/null"); }), total,
           dir / "7z.zip");
    // The -mmt=1 run limits 7zz to one thread, giving a single-threaded figure beside its default.
    report(("7zz a -tzip -mx" + lv + " -mmt=1").c_str(),
           seconds([&] { run_peer(dir / "corpus", "7zz a -tzip -bd -mmt=1 -mx" + lv + " ../7z1.zip . > /dev/null"); }),
           total, dir / "7z1.zip");
  }
  if (have_tool("zip"))
    report(("zip -" + lv).c_str(), seconds([&] { run_peer(dir / "corpus", "zip -q -r -" + lv + " ../iz.zip ."); }),
           total, dir / "iz.zip");
  return 0;
}
