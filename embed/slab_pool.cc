#include "embed/slab_pool.h"

#include <sys/mman.h>

#include <array>
#include <new>

namespace korvane::embed {

SlabPool::SlabPool(size_t block_bytes) : block_bytes_(block_bytes) {}

SlabPool::~SlabPool() { release_slabs(); }

void* SlabPool::take() {
  std::lock_guard<std::mutex> lock(mu_);
  void* block;
  if (given_ != nullptr) {
    block = given_;
    given_ = *static_cast<void**>(block);
  } else {
    if (fresh_left_ == 0) {
      slabs_.reserve(slabs_.size() + 1);
      // Mapped on its own rather than taken from the heap, so that the heap's holes never hold
      // it. Its pages stay small: a huge page cost more in faulting it in than it saved later,
      // and kept a partly used slab's untouched tail resident.
      void* slab =
          ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (slab == MAP_FAILED) throw std::bad_alloc();
      slabs_.push_back(slab);
      fresh_ = static_cast<char*>(slab);
      fresh_left_ = kSlabBytes / block_bytes_;
    }
    block = fresh_;
    fresh_ += block_bytes_;
    --fresh_left_;
  }
  ++taken_;
  return block;
}

void SlabPool::give(void* block) {
  std::lock_guard<std::mutex> lock(mu_);
  *static_cast<void**>(block) = given_;
  given_ = block;
  if (--taken_ == 0) release_slabs();
}

void SlabPool::release_slabs() {
  for (void* slab : slabs_) ::munmap(slab, kSlabBytes);
  slabs_ = {};
  given_ = nullptr;
  fresh_ = nullptr;
  fresh_left_ = 0;
}

size_t SlabPool::taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

size_t SlabPool::mapped_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slabs_.size() * kSlabBytes;
}

namespace slab_pools {

SlabPool& of_size(size_t bytes) {
  static constexpr size_t kClasses = kMaxPooled / kGrain;
  static std::array<SlabPool*, kClasses>* pools = [] {
    auto* all = new std::array<SlabPool*, kClasses>();
    for (size_t c = 0; c < kClasses; ++c) (*all)[c] = new SlabPool((c + 1) * kGrain);
    return all;
  }();
  return *(*pools)[bytes == 0 ? 0 : (bytes - 1) / kGrain];
}

}  // namespace slab_pools
}  // namespace korvane::embed
