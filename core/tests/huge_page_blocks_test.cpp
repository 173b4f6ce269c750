// Blocks for the codecs' large tables: aligned, writable over their whole
// size, and a large one mapped as whole huge pages from a huge-page
// boundary, with no huge page taken for the bookkeeping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "codec/huge_page_blocks.hpp"

namespace pz::codec {
namespace {

constexpr std::size_t kHugePage = 2 << 20;

// The mapping of this process that holds `p`, as [start, end).
std::pair<std::uintptr_t, std::uintptr_t> mapping_of(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    fields >> std::hex >> start >> dash >> end;
    if (start <= at && at < end) return {start, end};
  }
  return {0, 0};
}

TEST(HugePageBlocks, AlignedWritableAndWholeHugePages) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, kHugePage - 17, kHugePage - 16, kHugePage,
                                 kHugePage + 1, 2 * kHugePage, 5 * kHugePage + 3}) {
    auto* block = static_cast<std::uint8_t*>(allocate_huge_page_block(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
    std::memset(block, 0xA5, size);
    EXPECT_EQ(block[0], 0xA5) << size;
    EXPECT_EQ(block[size - 1], 0xA5) << size;
    if (size >= kHugePage) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHugePage, 0u) << size;
      // Its mapping ends with its last huge page; before it there is at
      // most the bookkeeping's page (merged where the system does not mark
      // huge-page mappings).
      const auto [start, end] = mapping_of(block);
      const auto at = reinterpret_cast<std::uintptr_t>(block);
      EXPECT_EQ(end - at, (size + kHugePage - 1) / kHugePage * kHugePage) << size;
      EXPECT_LE(at - start, 4096u) << size;
    }
    release_huge_page_block(block);
  }
  release_huge_page_block(nullptr);
}

}  // namespace
}  // namespace pz::codec
