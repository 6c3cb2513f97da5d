// A growable byte buffer whose new bytes are left as they are: buffers that are sized
// first and then filled (by a read, a decoder) would otherwise be zeroed for nothing,
// which on large transfers costs as much as a copy.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tavik {

// Leaves the elements of a growing vector uninitialised.
template <class T>
struct uninitializedAllocator : std::allocator<T> {
  uninitializedAllocator() = default;
  template <class U>
  uninitializedAllocator(const uninitializedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = uninitializedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using byteBuffer = std::vector<std::byte, uninitializedAllocator<std::byte>>;

}  // namespace tavik
