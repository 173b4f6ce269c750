// A liblzma allocator whose large blocks (the match finder's hash tables and
// trees, the dictionary) are fresh mappings that the system may back with
// huge pages: the match finder reads them at random, and with 4 KiB pages
// much of its time goes to address-translation misses.
#pragma once

#include <lzma.h>

namespace pz::codec {

const lzma_allocator* huge_page_lzma_allocator();

}  // namespace pz::codec
