#include "codec/lzma_huge_pages.hpp"

#include <cstddef>
#include <cstdint>

#include "codec/huge_page_blocks.hpp"

namespace pz::codec {

namespace {

void* allocate(void*, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return allocate_huge_page_block(count * size);
}

void release(void*, void* ptr) { release_huge_page_block(ptr); }

const lzma_allocator kAllocator{allocate, release, nullptr};

}  // namespace

const lzma_allocator* huge_page_lzma_allocator() { return &kAllocator; }

}  // namespace pz::codec
