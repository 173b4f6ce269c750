// The 7z header reader on bytes in memory: a plain header (the input as it
// is, which begins with its kHeader byte when it is one) and the streams
// info of an encoded header (the input after its first byte).
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "sevenz/header.hpp"

namespace {

void look_at(const pz::sevenz::StreamsInfo& s) {
  for (const pz::sevenz::Folder& f : s.folders) {
    if (f.unpack_sizes.empty()) continue;
    (void)f.unpack_size();
    for (std::uint32_t c = 0; c < f.coders.size(); ++c) (void)f.first_input(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::uint64_t records = pz::sevenz::header_memory_limit(size);
  if (auto header = pz::sevenz::parse_header(bytes, records)) look_at(header->streams);
  if (size > 0) {
    if (auto info = pz::sevenz::parse_streams_info(bytes.subspan(1), records)) look_at(*info);
  }
  return 0;
}
