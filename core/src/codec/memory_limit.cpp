#include "codec/memory_limit.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace pz::codec {

namespace {

std::string mib(std::uint64_t bytes) { return std::to_string((bytes >> 20) + ((bytes & ((1 << 20) - 1)) != 0)) + " MiB"; }

}  // namespace

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::uint64_t decoder_memory_limit() {
  const std::uint64_t machine = physical_memory();
  return machine == 0 ? kDecoderMemoryCeiling : std::min(kDecoderMemoryCeiling, machine / 2);
}

io::Error memory_limit_error(std::string_view decoder, std::optional<std::uint64_t> needed, std::uint64_t limit) {
  std::string text(decoder);
  text += needed ? ": decoding needs " + mib(*needed) + " of memory, more than" : ": decoding needs more memory than";
  text += " the limit of " + mib(limit);
  return io::Error(io::ErrorKind::Other, std::move(text));
}

}  // namespace pz::codec
