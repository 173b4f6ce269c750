/*
 * Picks the LZMA2 settings for a level and plans a compression from them. plan_compression takes
 * the level's row, caps the requested threads by the row, chooses a chunk size (a parsed override
 * or one derived from the total) and a solid-block limit; physical_memory only bounds an override.
 * lzma2_options and lzma2_dictionary_property turn a row into what liblzma and the coder property
 * need.
 */
#include "sevenz/lzma2_settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "write.hpp"

namespace pz::sevenz {
namespace {

constexpr std::uint64_t kSingleThreadMax = 32 * kMiB;
constexpr std::uint64_t kChunkMin = 32 * kMiB;
constexpr std::uint64_t kChunkMax = 64 * kMiB;
constexpr std::uint64_t kSolidMin = 256 * kMiB;
constexpr std::uint64_t kSolidMax = 2048 * kMiB;

// The rows of the XZ Utils presets.
constexpr Lzma2Row kRows[] = {
    {1, 1 << 20, LZMA_MODE_FAST, LZMA_MF_HC4, 128, 8, 16},
    {3, 4 << 20, LZMA_MODE_FAST, LZMA_MF_HC4, 273, 48, 16},
    {5, 8 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 32, 0, 16},
    {6, 8 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 16},
    {7, 16 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 16},
    {7, 16 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 16},
    {8, 32 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 8},
    {9, 64 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 8},
    {9, 64 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 8},
};

// When sysconf reports nothing usable, the largest value is returned, so no chunk override is
// refused for memory.
std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace

const Lzma2Row& lzma2_row(std::uint32_t level) { return kRows[write::clamped_level(level) - 1]; }

lzma_options_lzma lzma2_options(const Lzma2Row& row) {
  lzma_options_lzma o{};
  lzma_lzma_preset(&o, row.preset);
  o.dict_size = row.dictionary;
  o.lc = 3;
  o.lp = 0;
  o.pb = 2;
  o.mode = row.mode;
  o.mf = row.match_finder;
  o.nice_len = row.nice_length;
  o.depth = row.depth;
  return o;
}

// Stored sizes alternate 2 and 3 times a power of two from 4 KiB: p 0 is 4096, p 1 is 6144, p 2 is
// 8192. For 8 MiB, p 21 gives 6 MiB and p 22 gives exactly 8 MiB, so 22. Sizes above 3 GiB give
// 40.
std::uint8_t lzma2_dictionary_property(std::uint32_t dictionary) {
  for (std::uint8_t p = 0; p < 40; ++p) {
    const std::uint64_t size = static_cast<std::uint64_t>(2 | (p & 1)) << (p / 2 + 11);
    if (size >= dictionary) return p;
  }
  return 40;
}

std::optional<std::uint64_t> parse_chunk_mb(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t mb = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Checked before multiplying, so mb * 10 + digit cannot wrap; "+64" gives 64 MiB.
    if (mb > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    mb = mb * 10 + digit;
  }
  if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::nullopt;
  return mb * kMiB;
}

CompressionPlan plan_compression(std::uint32_t level, std::uint32_t requested, std::uint64_t total,
                                 std::optional<std::string_view> chunk_mb,
                                 std::optional<std::uint32_t> solid_block_mb) {
  CompressionPlan plan;
  plan.row = lzma2_row(level);
  // A request of 0 still gives one thread.
  const std::uint32_t n = std::max<std::uint32_t>(1, std::min(requested, plan.row.thread_cap));

  std::optional<std::uint64_t> k = chunk_mb ? parse_chunk_mb(*chunk_mb) : std::nullopt;
  // A chunk that the machine could not hold for every thread is refused.
  if (k && *k > physical_memory() / (n + 1)) k.reset();
  // Example: 1 GiB over 8 threads is 128 MiB, clamped down to 64 MiB.
  const std::uint64_t chunk = k ? *k : std::clamp(total / n, kChunkMin, kChunkMax);

  // Otherwise the plan keeps one thread and a chunk size of 0.
  if (requested >= 2 && total > kSingleThreadMax) {
    plan.threads = n;
    // A chunk is never smaller than the row's dictionary.
    plan.chunk_size = std::max<std::uint64_t>(chunk, plan.row.dictionary);
  }
  if (solid_block_mb) {
    plan.solid_limit = std::max<std::uint64_t>(1, *solid_block_mb) * kMiB;
  } else {
    // Guards n * chunk against overflow; 8 threads of 64 MiB give 512 MiB, inside 256 MiB to 2
    // GiB.
    const std::uint64_t all = chunk > kSolidMax / n ? kSolidMax : n * chunk;
    plan.solid_limit = std::clamp(all, kSolidMin, kSolidMax);
  }
  return plan;
}

}  // namespace pz::sevenz
