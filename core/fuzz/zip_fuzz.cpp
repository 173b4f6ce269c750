// ZIP opening and entry reading: the end records, the central directory,
// each entry's local header, decryption (traditional and WinZip AES, with a
// fixed password) and every method; then the local headers read as a stream,
// the way the repair reads them.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "zip/archive.hpp"
#include "zip/local_stream.hpp"
#include "format.hpp"
#include "read.hpp"
#include "zip/zip_format.hpp"

namespace {

constexpr std::size_t kMaxLocalHeaders = 16;
const std::optional<std::string> kPassword = "pz-fuzz";

void read_central(const std::uint8_t* data, std::size_t size) {
  auto input = pz::fuzz::memory_input(data, size);
  (void)pz::zip::zip_format().list(pz::ArchiveSource{{}, pz::ArchiveFormat::Zip, input.get(), size}, std::nullopt,
                                    *pz::Job::create());
  auto archive = pz::zip::ZipArchive::open(*input, size);
  if (!archive) return;
  (void)archive->directory_damage();
  // Every byte counts once at most, however the entries lie.
  auto job = pz::Job::create();
  archive->count_progress(job);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const auto& e = archive->entry(i);
    (void)e.is_dir();
    (void)e.unix_mode();
    (void)archive->locate_data(i);
    auto reader = archive->open_entry(i, kPassword);
    if (reader) pz::fuzz::drain(**reader);
  }
  if (job->done() > size) std::abort();
}

void read_local(const std::uint8_t* data, std::size_t size) {
  std::size_t found = 0;
  for (std::size_t at = 0; at + 4 <= size && found < kMaxLocalHeaders; ++at) {
    if (data[at] != 'P' || data[at + 1] != 'K' || data[at + 2] != 3 || data[at + 3] != 4) continue;
    ++found;
    pz::zip::SpanReader input(std::span(data + at, size - at));
    auto entry = pz::zip::read_local_entry(input, kPassword);
    if (entry) pz::fuzz::drain(*entry->data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_central(data, size);
  read_local(data, size);
  return 0;
}
