// The tar walk, plain and through each stream decoder (gzip, xz, Zstandard,
// bzip2; picked by the input's magic bytes): every member's header and data,
// then the rest of the stream. A plain tar is walked a second time with the
// data of every other member passed over by seeking.
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "read.hpp"
#include "tar/tar_reader.hpp"

namespace {

constexpr int kMaxMembers = 4096;

pz::ArchiveFormat format_of(const std::uint8_t* data, std::size_t size) {
  auto starts = [&](const char* magic, std::size_t n) { return size >= n && std::memcmp(data, magic, n) == 0; };
  if (starts("\x1f\x8b", 2)) return pz::ArchiveFormat::TarGz;
  if (starts("\xfd" "7zXZ", 5)) return pz::ArchiveFormat::TarXz;
  if (starts("\x28\xb5\x2f\xfd", 4)) return pz::ArchiveFormat::TarZst;
  if (starts("BZh", 3)) return pz::ArchiveFormat::TarBz2;
  return pz::ArchiveFormat::Tar;
}

void walk(pz::tar::TarReader& reader, bool read_every_member) {
  for (int i = 0; i < kMaxMembers; ++i) {
    auto next = reader.next();
    if (!next || !*next) break;
    const pz::tar::TarEntry& e = **next;
    (void)e.is_dir();
    (void)e.is_regular();
    if (read_every_member || i % 2 == 0) {
      if (!pz::fuzz::drain(reader.data())) continue;
    }
  }
  (void)reader.read_rest_of_stream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pz::ArchiveFormat format = format_of(data, size);
  auto decoded = pz::read::open_stream_decoder(format, pz::fuzz::memory_input(data, size));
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
