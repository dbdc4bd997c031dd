#include "embed/comp_pool.h"

#include "embed/slab_pool.h"

namespace korvane::embed::comp_pool {
namespace {

constexpr size_t kBlockBytes = kMaxComps * sizeof(Comp);
static_assert(SlabPool::kSlabBytes % kBlockBytes == 0);

// Never destroyed: a model held by a static may give its blocks back after exit has begun.
SlabPool& pool() {
  static SlabPool* p = new SlabPool(kBlockBytes);
  return *p;
}

}  // namespace

Comp* take() { return static_cast<Comp*>(pool().take()); }
void give(Comp* block) { pool().give(block); }
size_t taken() { return pool().taken(); }
size_t mapped_bytes() { return pool().mapped_bytes(); }

}  // namespace korvane::embed::comp_pool
