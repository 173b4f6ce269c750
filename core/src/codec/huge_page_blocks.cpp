#include "codec/huge_page_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace pz::codec {

namespace {

constexpr std::size_t kHugePage = 2 << 20;
constexpr std::size_t kPage = 4096;
// Ahead of each block: for a mapped block, the length of its mapping, which
// starts one page before the block (a page of its own, so that the block
// itself is whole huge pages); 0 for a block from malloc. The header keeps
// the block aligned as malloc would.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* allocate_huge_page_block(std::size_t size) {
  if (size > SIZE_MAX - 2 * kHugePage - kPage) return nullptr;
  if (size + kHeader < kHugePage) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = 0;
    return block + kHeader;
  }
  // Whole huge pages from a huge-page boundary, so that none is taken for a
  // few bytes: a mapping one huge page larger, trimmed to the header's page
  // and the block.
  const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t reserved = length + kHugePage;
  void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t block = (start + kPage + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t kept = block - kPage;
  if (kept > start) munmap(mapped, kept - start);
  if (const std::uintptr_t end = start + reserved; end > block + length)
    munmap(reinterpret_cast<void*>(block + length), end - (block + length));
  madvise(reinterpret_cast<void*>(block), length, MADV_HUGEPAGE);
  *reinterpret_cast<std::size_t*>(block - kHeader) = length + kPage;
  return reinterpret_cast<void*>(block);
}

void release_huge_page_block(void* ptr) {
  if (!ptr) return;
  auto* block = static_cast<std::uint8_t*>(ptr);
  const std::size_t length = *reinterpret_cast<std::size_t*>(block - kHeader);
  if (length == 0) {
    std::free(block - kHeader);
  } else {
    munmap(block - kPage, length);
  }
}

}  // namespace pz::codec
