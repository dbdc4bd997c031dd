// The room of the model's in-memory term lists. A list the observation makes takes the room of a
// full list (kMaxComps components, 1 KiB) from its first component, and a full model holds a
// quarter of a million of them, bought and given back as terms come and go through every
// repository learned: they come from a slab pool of their own (embed/slab_pool.h).
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "embed/rimodel.h"

namespace korvane::embed {

inline constexpr size_t kMaxComps = 128;

namespace comp_pool {

// A block of kMaxComps components; throws std::bad_alloc, as operator new does, when no slab can
// be mapped. Thread-safe.
Comp* take();
// Gives a block taken back. When none is taken any more, the slabs go back to the system (a
// model saved lets go of every list at once).
void give(Comp* block);
// Blocks taken and not given back; bytes of the slabs mapped.
size_t taken();
size_t mapped_bytes();

}  // namespace comp_pool

// Lists of exactly kMaxComps components come from the pool; others (lists read from a legacy
// file, which keep their stored length) from operator new.
template <typename T>
struct CompAllocator {
  using value_type = T;
  CompAllocator() = default;
  template <typename U>
  CompAllocator(const CompAllocator<U>&) {}
  T* allocate(size_t n) {
    if constexpr (std::is_same_v<T, Comp>) {
      if (n == kMaxComps) return comp_pool::take();
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if constexpr (std::is_same_v<T, Comp>) {
      if (n == kMaxComps) return comp_pool::give(p);
    }
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const CompAllocator&, const CompAllocator&) { return true; }
};

using CompList = std::vector<Comp, CompAllocator<Comp>>;

}  // namespace korvane::embed
