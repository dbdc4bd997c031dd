#include "embed/comp_pool.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

namespace korvane::embed::comp_pool {
namespace {

constexpr size_t kBlockBytes = kMaxComps * sizeof(Comp);
constexpr size_t kSlabBytes = size_t(2) << 20;
static_assert(kSlabBytes % kBlockBytes == 0);

struct Pool {
  std::mutex mu;
  std::vector<void*> slabs;
  void* given = nullptr;  // blocks given back, each holding the next one's address
  char* fresh = nullptr;  // the newest slab's blocks never taken, from here
  size_t fresh_left = 0;
  size_t taken = 0;
};

// Never destroyed: a model held by a static may give its blocks back after exit has begun.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

// Slabs are mapped on their own rather than taken from the heap, so that the heap's holes never
// hold them and all of them go back when the last block does. Their pages stay small: a huge
// page cost more in faulting it in than it saved later, and kept a partly used slab's untouched
// tail resident.
void* map_slab() {
  void* slab =
      ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (slab == MAP_FAILED) throw std::bad_alloc();
  return slab;
}

}  // namespace

Comp* take() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  void* block;
  if (p.given != nullptr) {
    block = p.given;
    p.given = *static_cast<void**>(block);
  } else {
    if (p.fresh_left == 0) {
      p.slabs.reserve(p.slabs.size() + 1);
      void* slab = map_slab();
      p.slabs.push_back(slab);
      p.fresh = static_cast<char*>(slab);
      p.fresh_left = kSlabBytes / kBlockBytes;
    }
    block = p.fresh;
    p.fresh += kBlockBytes;
    --p.fresh_left;
  }
  ++p.taken;
  return static_cast<Comp*>(block);
}

void give(Comp* block) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  *reinterpret_cast<void**>(block) = p.given;
  p.given = block;
  if (--p.taken != 0) return;
  for (void* slab : p.slabs) ::munmap(slab, kSlabBytes);
  p.slabs = {};
  p.given = nullptr;
  p.fresh = nullptr;
  p.fresh_left = 0;
}

size_t taken() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.taken;
}

size_t mapped_bytes() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.slabs.size() * kSlabBytes;
}

}  // namespace korvane::embed::comp_pool
