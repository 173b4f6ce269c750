// The tar walk, plain and through each stream decoder (gzip, xz, Zstandard,
// bzip2; picked by the input's magic bytes): every member's header (pax
// records, sparse maps of the old GNU and the pax formats) and stored data,
// then the rest of the stream. A plain tar is walked a second time with the
// data of every other member read with its holes as zeros, and the rest
// passed over by seeking.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "read.hpp"
#include "tar/tar_format.hpp"
#include "tar/tar_reader.hpp"

namespace {

constexpr int kMaxMembers = 4096;

pz::ArchiveFormat format_of(const std::uint8_t* data, std::size_t size) {
  auto starts = [&](const char* magic, std::size_t n) { return size >= n && std::memcmp(data, magic, n) == 0; };
  if (starts("\x1f\x8b", 2)) return pz::ArchiveFormat::TarGz;
  if (starts("\xfd" "7zXZ", 5)) return pz::ArchiveFormat::TarXz;
  // A Zstandard frame, or a skippable frame in front of one.
  const bool skippable = size >= 4 && (data[0] & 0xF0) == 0x50 && std::memcmp(data + 1, "\x2a\x4d\x18", 3) == 0;
  if (starts("\x28\xb5\x2f\xfd", 4) || skippable) return pz::ArchiveFormat::TarZst;
  if (starts("BZh", 3)) return pz::ArchiveFormat::TarBz2;
  return pz::ArchiveFormat::Tar;
}

// Reads a member's stored data, passing over its holes as the test and the
// extraction do, within `budget` bytes.
void read_stored(pz::io::HoleReader& data, std::uint64_t& budget) {
  std::uint8_t buf[16384];
  while (budget > 0) {
    if (data.hole_ahead() > 0) {
      data.pass_hole();
      continue;
    }
    auto n = data.read(std::span(buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, budget))));
    if (!n || *n == 0) return;
    budget -= *n;
  }
}

// Every member's data: its stored pieces (holes passed over), or every
// other member's read whole with its holes as zeros; all within one budget
// so that a map of huge holes stays quick.
void walk(pz::tar::TarReader& reader, bool read_every_member) {
  std::uint64_t budget = pz::fuzz::kDrainCap;
  for (int i = 0; i < kMaxMembers; ++i) {
    auto next = reader.next();
    if (!next || !*next) break;
    const pz::tar::TarEntry& e = **next;
    (void)e.is_dir();
    (void)e.is_regular();
    if (read_every_member) {
      read_stored(reader.data(), budget);
    } else if (i % 2 == 0) {
      const std::uint64_t cap = std::min(budget, e.size);
      if (!pz::fuzz::drain(reader.data(), cap)) continue;
      budget -= cap;
    }
  }
  (void)reader.read_rest_of_stream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pz::ArchiveFormat format = format_of(data, size);
  auto decoded = pz::tar::open_stream_decoder(format, pz::fuzz::memory_input(data, size));
  if (!decoded) return 0;
  {
    pz::tar::TarReader reader(**decoded);
    walk(reader, true);
  }
  if (format == pz::ArchiveFormat::Tar) {
    auto input = pz::fuzz::memory_input(data, size);
    pz::tar::TarReader reader(*input, *input, size);
    walk(reader, false);
  }
  return 0;
}
