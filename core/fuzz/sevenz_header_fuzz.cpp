// The 7z header reader on bytes in memory: a plain header (the input as it
// is, which begins with its kHeader byte when it is one) and the streams
// info of an encoded header (the input after its first byte); then the
// input as a whole archive opened, its header decoded when it is coded
// (the CRC-32s of the signature header set first, sevenz_crcs.hpp).
//
// Opening must stay within the memory the header may take, which follows
// from the input's size: the peak of the heap while the archive opens is
// watched through the sanitizer's allocation hooks, and a header that takes
// more than its share (as one of a few kilobytes that declared millions of
// files once did) stops the run.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/header.hpp"
#include "sevenz_crcs.hpp"

namespace {

void look_at(const pz::sevenz::StreamsInfo& s) {
  for (const pz::sevenz::Folder& f : s.folders) {
    if (f.unpack_sizes.empty()) continue;
    (void)f.unpack_size();
    for (std::uint32_t c = 0; c < f.coders.size(); ++c) (void)f.first_input(c);
  }
}

// The heap's live bytes, and their peak since the last reset.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void on_free(const volatile void* p) {
  g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}

// Beside the header's own share: the coders' buffers and state, the key of
// an encrypted header, the reader's fixed parts.
constexpr std::int64_t kFixedAllowance = std::int64_t{16} << 20;

void open_as_archive(const std::uint8_t* data, std::size_t size) {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  std::vector<std::uint8_t> bytes = pz::fuzz::bytes_of(data, size);
  pz::fuzz::set_sevenz_crcs(bytes);
  pz::io::MemReader input(std::move(bytes));
  g_peak.store(g_live.load());
  const std::int64_t before = g_live.load();
  {
    auto archive = pz::sevenz::Archive::open(input, size, std::string("pz-fuzz"));
    if (archive) look_at(archive->streams());
  }
  // The decoded header and the records made from it each fit the header's
  // share; a coder's dictionary is never larger than the data it decodes.
  const auto share = static_cast<std::int64_t>(pz::sevenz::kMaxHeaderExpansion * size);
  if (hooked && g_peak.load() - before > 3 * share + kFixedAllowance) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::uint64_t records = pz::sevenz::header_memory_limit(size);
  if (auto header = pz::sevenz::parse_header(bytes, records)) look_at(header->streams);
  if (size > 0) {
    if (auto info = pz::sevenz::parse_streams_info(bytes.subspan(1), records)) look_at(*info);
  }
  open_as_archive(data, size);
  return 0;
}
