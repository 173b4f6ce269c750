// The one block of memory a PPMd model lives in (variant H for 7z, variant I
// for ZIP). Its size comes from the archive, so it is checked before anything
// is allocated: above the ceiling, or above what this machine has, it is
// refused with an error instead.
#pragma once

#include <cstdint>

#include "codec/memory_limit.hpp"
#include "io.hpp"

namespace pz::codec::ppmd {

// The largest model either variant is allowed: the decoders' memory ceiling,
// which is what 7-Zip writes at most (ZIP's parameter word cannot say more
// than 256 MiB).
inline constexpr std::uint64_t kMaxModelMemory = kDecoderMemoryCeiling;
// The smallest model that can hold the order-0 context and its 256 symbols.
inline constexpr std::uint64_t kMinModelMemory = 1 << 11;

class ModelMemory {
 public:
  ModelMemory() = default;
  ModelMemory(ModelMemory&& o) noexcept : block_(o.block_), size_(o.size_) { o.block_ = nullptr; o.size_ = 0; }
  ModelMemory& operator=(ModelMemory&& o) noexcept;
  ModelMemory(const ModelMemory&) = delete;
  ModelMemory& operator=(const ModelMemory&) = delete;
  ~ModelMemory();

  // Zeroed memory for a model of `size` bytes. Fails with Unsupported when
  // the size is outside [kMinModelMemory, kMaxModelMemory] or above half of
  // this machine's physical memory, and with Other when allocation fails.
  static io::Result<ModelMemory> allocate(std::uint64_t size);

  // The model's bytes start at an offset of 1 to 4 from base(), so that
  // offset 0 never names a model object and ends 4-aligned; one spare unit
  // of 12 bytes follows the model for the allocator's bookkeeping.
  std::uint8_t* base() const { return block_; }
  std::uint32_t size() const { return size_; }
  std::uint32_t start_offset() const { return 4 - (size_ & 3); }

 private:
  void release();

  std::uint8_t* block_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace pz::codec::ppmd
