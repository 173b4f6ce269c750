// A growable byte buffer whose new bytes are left uninitialised: a buffer that
// a read or an encoder fills right away needs no zeroing first, and zeroing
// megabytes per piece of work was a measurable share of compression time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace pz {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace pz
