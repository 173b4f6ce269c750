// Compression benchmark for the tar family: builds a mixed corpus (text-like,
// random and repetitive files), writes it to tar.zst, tar.xz and tar.gz with
// the engine and with GNU tar and the reference compressors, then extracts
// each archive, printing throughput and ratio.
//
// Usage: tar_bench [MiB of corpus, default 256] [work folder, default temp]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_support.hpp"
#include "pz/read.hpp"
#include "pz/write.hpp"

namespace fs = std::filesystem;
using namespace pz;
using namespace pz::bench;

namespace {

double seconds_of(const std::function<bool()>& work) { return timed(work).wall; }

void row(const std::string& format, const std::string& who, double compress_s, std::uint64_t archive_size,
         double extract_s, std::uint64_t input, const std::string& note = {}) {
  // Throughput is in decimal MB per second of uncompressed input; for example, 268435456 bytes in
  // 2.0 s gives 134.2, and a time of zero or less prints "n/a".
  const auto rate = [&](double s) {
    char buf[32];
    if (s <= 0) return std::string("    n/a");
    std::snprintf(buf, sizeof buf, "%7.1f", static_cast<double>(input) / 1e6 / s);
    return std::string(buf);
  };
  // The ratio is the archive size over the input size, and it prints as 0 when compression did not
  // take a positive time.
  std::printf("%-8s %-32s %s  %6.3f  %s  %s\n", format.c_str(), who.c_str(), rate(compress_s).c_str(),
              compress_s > 0 ? static_cast<double>(archive_size) / static_cast<double>(input) : 0.0,
              rate(extract_s).c_str(), note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const Scratch scratch(base, "pz-tar-bench");
  const fs::path& work = scratch.path();
  const fs::path corpus = work / "corpus";
  const MixedCorpus c = make_mixed_corpus(corpus, mib << 20);
  // The byte count comes from the corpus that was actually built, so the rows use it as the input
  // size rather than the requested MiB.
  std::printf("corpus: %.1f MiB in %zu files; %u processors; MB/s of uncompressed data, ratio = archive/input\n\n",
              static_cast<double>(c.bytes) / (1 << 20), c.files, write::requested_threads(0));
  std::printf("%-8s %-32s %7s  %6s  %7s\n", "format", "writer", "MB/s", "ratio", "x MB/s");

  // Each case pairs one engine format and level with the compressor and decompressor commands that
  // GNU tar runs through -I for the same format.
  const struct {
    ArchiveFormat format;
    std::uint32_t level;
    std::string ours;
    std::string peer_compress;
    std::string peer_decompress;
  } cases[] = {
      {ArchiveFormat::TarZst, 5, "pellago level 5 (zstd 7, LDM off)", "zstd -T0 -7", "zstd -d -T0"},
      {ArchiveFormat::TarXz, 7, "pellago level 7 (xz -7)", "xz -T0 -7", "xz -d -T0"},
      {ArchiveFormat::TarGz, 5, "pellago level 5 (deflate 5)", "gzip -5", "gzip -d"},
  };
  for (const auto& k : cases) {
    const std::string ext(format_extension(k.format));
    const fs::path ours = work / ("ours." + ext);
    CompressOptions options;
    options.format = k.format;
    options.level = k.level;
    const double write_s = seconds_of([&] {
      auto r = write::compress({corpus}, ours, options, Job::create());
      if (!r) std::fprintf(stderr, "compress failed: %s\n", r.error().display().c_str());
      return r.has_value();
    });
    const fs::path ours_out = work / "x-ours";
    // The extraction target is emptied first, so a copy left by an earlier case cannot make the
    // diff pass.
    fs::remove_all(ours_out);
    std::string note;
    const double read_s = seconds_of([&] {
      auto r = read::extract(ours, ours_out, ExtractOptions{}, Job::create());
      if (!r) note = "extract: " + r.error().display();
      return r.has_value();
    });
    // The comparison runs only when extraction took a positive time, and its verdict then replaces
    // any note about an extraction error.
    if (read_s > 0) note = shell("diff -rq " + quote(corpus.string()) + " " +
                                quote((ours_out / "corpus").string()) + " >/dev/null")
                               ? "extracted copy identical"
                               : "EXTRACTED COPY DIFFERS";
    // The archive size is read only when compression took a positive time, so file_size is never
    // asked about an archive that was not written.
    row(ext, k.ours, write_s, write_s > 0 ? fs::file_size(ours) : 0, read_s, c.bytes, note);
    fs::remove_all(ours_out);

    const fs::path peer = work / ("peer." + ext);
    const double peer_write_s = seconds_of([&] {
      // The peer runs inside the work folder with the relative name "corpus", so its archive has
      // the same top-level name as the engine's.
      return run_in(work, "tar -I " + quote(k.peer_compress) + " -cf " + quote(peer.string()) + " corpus");
    });
    const fs::path peer_out = work / "x-peer";
    // The destination is created beforehand because tar -C changes into an existing folder.
    fs::create_directories(peer_out);
    const double peer_read_s = seconds_of([&] {
      return shell("tar -I " + quote(k.peer_decompress) + " -xf " + quote(peer.string()) +
                   " -C " + quote(peer_out.string()));
    });
    row(ext, "tar -I '" + k.peer_compress + "'", peer_write_s, peer_write_s > 0 ? fs::file_size(peer) : 0,
        peer_read_s, c.bytes);
    fs::remove_all(peer_out);
    fs::remove(ours);
    fs::remove(peer);
  }
  return 0;
}
