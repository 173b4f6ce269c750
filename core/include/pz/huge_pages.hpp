// Large buffers that are filled once from front to back: a central
// directory's bytes, the entries read from it, a listing's JSON text.
// Fresh memory costs a page fault per 4 KiB page on first touch, and for a
// listing of many entries those faults take longer than the work itself;
// asking for huge pages turns hundreds of faults into one.
#pragma once

#include <cstddef>

namespace pz {

// Asks the system to back the whole 2 MiB pages inside [data, data + size)
// with huge pages. Only a hint: nothing changes where it is not given, and
// the memory stays the caller's, to free as usual.
void advise_huge_pages(const void* data, std::size_t size);

}  // namespace pz
