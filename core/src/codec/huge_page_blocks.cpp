#include "codec/huge_page_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace pz::codec {

namespace {

constexpr std::size_t kHugePage = 2 << 20;
// Ahead of each block: its mapped length, or 0 for a block from malloc. The
// header keeps the block aligned as malloc would.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* allocate_huge_page_block(std::size_t size) {
  if (size > SIZE_MAX - kHeader - kHugePage) return nullptr;
  const std::size_t wanted = size + kHeader;
  if (wanted < kHugePage) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(wanted));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = 0;
    return block + kHeader;
  }
  const std::size_t length = (wanted + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  madvise(mapped, length, MADV_HUGEPAGE);
  auto* block = static_cast<std::uint8_t*>(mapped);
  *reinterpret_cast<std::size_t*>(block) = length;
  return block + kHeader;
}

void release_huge_page_block(void* ptr) {
  if (!ptr) return;
  auto* block = static_cast<std::uint8_t*>(ptr) - kHeader;
  const std::size_t length = *reinterpret_cast<std::size_t*>(block);
  if (length == 0) {
    std::free(block);
  } else {
    munmap(block, length);
  }
}

}  // namespace pz::codec
