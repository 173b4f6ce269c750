// The ZIP repair: the input, as a file, is scanned for local headers and
// every entry that reads cleanly is written into a new archive. That archive
// must then open without damage, hold one entry per recovered one, and read
// back whole. No password is given (the ZIP target tries decryption), so each
// input runs quickly.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "fuzz_support.hpp"
#include "pz/job.hpp"
#include "pz/tools.hpp"
#include "zip/archive.hpp"
#include "zip/local_stream.hpp"

namespace fs = std::filesystem;

namespace {

const std::optional<std::string> kNoPassword;

// What the repair may decode in all for one input: a few KiB can declare and
// decode to GiB, which the repair rightly copies, but slowly.
constexpr std::uint64_t kDecodedBudget = std::uint64_t{16} << 20;

// A folder for the input and the repaired archive, made once per process and
// removed at its exit.
struct Workspace {
  fs::path root;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "pz-repair-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Whether the entries the repair would read, at every local header in the
// input, decode to no more than the budget together.
bool within_budget(const std::uint8_t* data, std::size_t size) {
  std::uint64_t left = kDecodedBudget;
  for (std::size_t at = 0; at + 4 <= size; ++at) {
    if (data[at] != 'P' || data[at + 1] != 'K' || data[at + 2] != 3 || data[at + 3] != 4) continue;
    pz::zip::SpanReader input(std::span(data + at, size - at));
    auto entry = pz::zip::read_local_entry(input, kNoPassword, size - at);
    if (!entry) continue;
    std::uint8_t buf[16384];
    for (;;) {
      auto n = entry->data->read(buf);
      if (!n || *n == 0) break;
      if (*n > left) return false;
      left -= *n;
    }
  }
  return true;
}

void check_repaired(const fs::path& path, std::uint64_t recovered) {
  auto file = pz::io::File::open_read(path);
  if (!file) std::abort();
  auto len = file->size();
  if (!len) std::abort();
  auto archive = pz::zip::ZipArchive::open(*file, *len);
  if (!archive || archive->directory_damage() || archive->size() != recovered) std::abort();
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto reader = archive->open_entry(i, kNoPassword);
    if (!reader || !pz::fuzz::drain(**reader)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!within_budget(data, size)) return 0;
  const fs::path input = workspace().root / "damaged.zip";
  {
    auto f = pz::io::File::create(input);
    if (!f || !pz::io::write_all(*f, std::span(data, size))) std::abort();
  }
  auto report = pz::tools::repair_zip(input, kNoPassword, pz::Job::create());
  if (report) {
    check_repaired(report->output, report->recovered);
    std::error_code ec;
    fs::remove(report->output, ec);
  }
  // Nothing else may be left beside the input.
  for (const auto& e : fs::directory_iterator(workspace().root))
    if (e.path() != input) std::abort();
  return 0;
}
