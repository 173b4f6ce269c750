#include "codec/ppmd_memory.hpp"

#include "codec/memory_limit.hpp"

#include <sys/mman.h>

#include <string>

namespace pz::codec::ppmd {

namespace {

// The model, its alignment bytes and the spare unit, in whole pages.
std::size_t mapped_length(std::uint64_t size) {
  const std::size_t page = 4096;
  return (static_cast<std::size_t>(size) + 4 + 12 + page - 1) / page * page;
}

std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

ModelMemory::~ModelMemory() { release(); }

void ModelMemory::release() {
  if (block_ != nullptr) munmap(block_, mapped_length(size_));
  block_ = nullptr;
  size_ = 0;
}

ModelMemory& ModelMemory::operator=(ModelMemory&& o) noexcept {
  if (this != &o) {
    release();
    block_ = o.block_;
    size_ = o.size_;
    o.block_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

io::Result<ModelMemory> ModelMemory::allocate(std::uint64_t size) {
  if (size < kMinModelMemory)
    return io::fail(io::ErrorKind::Unsupported, "PPMd model memory of " + std::to_string(size) + " bytes is too small");
  if (size > kMaxModelMemory)
    return io::fail(io::ErrorKind::Unsupported,
                    "PPMd model memory of " + mib(size) + " is above the limit of " + mib(kMaxModelMemory));
  const std::uint64_t machine = physical_memory();
  if (machine != 0 && size > machine / 2)
    return io::fail(io::ErrorKind::Unsupported,
                    "PPMd model memory of " + mib(size) + " is more than this computer can spare");
  ModelMemory m;
  // Fresh zero pages: untouched parts of a big model cost nothing. The model
  // is read at random all over, so huge pages (where the system gives them)
  // save most of the address-translation misses.
  const std::size_t bytes = mapped_length(size);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return io::fail(io::ErrorKind::Other, "out of memory for the PPMd model");
  madvise(block, bytes, MADV_HUGEPAGE);
  m.block_ = static_cast<std::uint8_t*>(block);
  m.size_ = static_cast<std::uint32_t>(size);
  return m;
}

}  // namespace pz::codec::ppmd
