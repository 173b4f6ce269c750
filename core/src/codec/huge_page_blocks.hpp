// Blocks of memory for the codecs' large tables and windows. A block of
// 2 MiB or more is a fresh mapping that the system may back with huge pages:
// codecs read these at random, and with 4 KiB pages much of their time goes
// to page faults on first touch and to address-translation misses after.
// Smaller blocks come from malloc.
#pragma once

#include <cstddef>

namespace pz::codec {

// Aligned as malloc aligns; nullptr when the memory cannot be had.
void* allocate_huge_page_block(std::size_t size);
// Frees a block of allocate_huge_page_block; nullptr is ignored.
void release_huge_page_block(void* block);

}  // namespace pz::codec
