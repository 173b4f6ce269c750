// The LZMA2 settings of the 7z writer by level, and how a compression is
// planned: encoder threads, LZMA2 chunk size and solid-block limit.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pz::sevenz {

inline constexpr std::uint64_t kMiB = 1 << 20;

// One row of the level table: the values of the named XZ Utils preset.
struct Lzma2Row {
  std::uint32_t preset;
  std::uint32_t dictionary;
  lzma_mode mode;
  lzma_match_finder match_finder;
  std::uint32_t nice_length;
  std::uint32_t depth;  // 0: automatic
  std::uint32_t thread_cap;
};

// The row of a raw level (clamped to 1..9 first).
const Lzma2Row& lzma2_row(std::uint32_t level);
// liblzma's options for a row: lc 3, lp 0, pb 2.
lzma_options_lzma lzma2_options(const Lzma2Row& row);
// The LZMA2 coder property byte: the smallest stored dictionary size that
// holds `dictionary`.
std::uint8_t lzma2_dictionary_property(std::uint32_t dictionary);

struct CompressionPlan {
  Lzma2Row row;
  // 1: one encoder, no chunking. Above 1: that many threads compressing
  // independent chunks of `chunk_size` bytes.
  std::uint32_t threads = 1;
  std::uint64_t chunk_size = 0;
  // A solid block is closed before a file would bring it above this.
  std::uint64_t solid_limit = 0;
};

// `requested` is the requested thread count, `total` the bytes of all files,
// `chunk_mb` the text of QUARN_CHUNK_MB when it is set.
CompressionPlan plan_compression(std::uint32_t level, std::uint32_t requested, std::uint64_t total,
                                 std::optional<std::string_view> chunk_mb,
                                 std::optional<std::uint32_t> solid_block_mb);

// A chunk size in MiB as text: decimal digits after an optional "+". Nothing
// for anything else, and for sizes that do not fit in 64 bits.
std::optional<std::uint64_t> parse_chunk_mb(std::string_view text);

}  // namespace pz::sevenz
