// Fixed-size blocks carved from 2 MiB mapped slabs of their own, for the model's long-lived
// pieces (term lists, map nodes, term bytes). Taken from the allocator, these pieces end up
// between the run's short-lived blocks (texts, updates, counts), and the holes they leave when
// terms are dropped grow with every repository observed on a full model. A block given back is
// the next one taken, whatever the thread, and when the last block taken is given back (a model
// saved lets go of its whole overlay at once) every slab goes back to the system.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace korvane::embed {

class SlabPool {
 public:
  static constexpr size_t kSlabBytes = size_t(2) << 20;

  // Blocks of `block_bytes` (a multiple of 16, at most a slab).
  explicit SlabPool(size_t block_bytes);
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  ~SlabPool();

  // Throws std::bad_alloc, as operator new does, when no slab can be mapped. Thread-safe.
  void* take();
  void give(void* block);
  // Blocks taken and not given back; bytes of the slabs mapped.
  size_t taken() const;
  size_t mapped_bytes() const;

 private:
  void release_slabs();

  const size_t block_bytes_;
  mutable std::mutex mu_;
  std::vector<void*> slabs_;
  void* given_ = nullptr;  // blocks given back, each holding the next one's address
  char* fresh_ = nullptr;  // the newest slab's blocks never taken, from here
  size_t fresh_left_ = 0;
  size_t taken_ = 0;
};

namespace slab_pools {

// Blocks of 16-byte steps up to kFineMax, then of powers of two up to kMaxPooled (a string that
// grows by doubling fits them as it goes); larger requests go to operator new.
inline constexpr size_t kGrain = 16;
inline constexpr size_t kFineMax = 256;
inline constexpr size_t kMaxPooled = size_t(64) << 10;

// Each owner has pools of its own, so that one letting go of all it holds (a model saved, a
// BM25 builder spilled) gives the slabs back whatever the other holds.
enum class Owner { kModel, kBm25 };

// The block size that serves `bytes` (1 to kMaxPooled).
size_t block_bytes(size_t bytes);
// The owner's pool of blocks serving `bytes` (1 to kMaxPooled). Never destroyed: a model held
// by a static may give its blocks back after exit has begun.
SlabPool& of_size(Owner owner, size_t bytes);

}  // namespace slab_pools

// An allocator for the node-based containers and strings of a long-lived structure: requests
// of up to kMaxPooled bytes come from the owner's pool of their size, larger ones (a map's bucket
// array, a very long list) from operator new.
template <typename T, slab_pools::Owner O = slab_pools::Owner::kModel>
struct SlabAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = SlabAllocator<U, O>;
  };
  SlabAllocator() = default;
  template <typename U>
  SlabAllocator(const SlabAllocator<U, O>&) {}
  T* allocate(size_t n) {
    if (pooled(n)) return static_cast<T*>(slab_pools::of_size(O, n * sizeof(T)).take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (pooled(n)) return slab_pools::of_size(O, n * sizeof(T)).give(p);
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const SlabAllocator&, const SlabAllocator&) { return true; }

 private:
  static bool pooled(size_t n) {
    return n <= slab_pools::kMaxPooled / sizeof(T) && alignof(T) <= slab_pools::kGrain;
  }
};

}  // namespace korvane::embed
