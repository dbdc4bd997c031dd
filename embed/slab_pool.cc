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
namespace {

constexpr size_t kFineClasses = kFineMax / kGrain;
constexpr size_t kClasses = kFineClasses + 8;  // 512 B to 64 KiB
static_assert(kMaxPooled == kFineMax << (kClasses - kFineClasses));

size_t class_of(size_t bytes) {
  if (bytes <= kFineMax) return bytes == 0 ? 0 : (bytes - 1) / kGrain;
  size_t c = kFineClasses, size = kFineMax * 2;
  while (size < bytes) {
    size *= 2;
    ++c;
  }
  return c;
}

size_t class_bytes(size_t c) {
  return c < kFineClasses ? (c + 1) * kGrain : kFineMax << (c + 1 - kFineClasses);
}

}  // namespace

size_t block_bytes(size_t bytes) { return class_bytes(class_of(bytes)); }

SlabPool& of_size(Owner owner, size_t bytes) {
  using Pools = std::array<std::array<SlabPool*, kClasses>, 2>;
  static Pools* pools = [] {
    auto* all = new Pools();
    for (auto& family : *all) {
      for (size_t c = 0; c < kClasses; ++c) family[c] = new SlabPool(class_bytes(c));
    }
    return all;
  }();
  return *(*pools)[owner == Owner::kModel ? 0 : 1][class_of(bytes)];
}

}  // namespace slab_pools
}  // namespace korvane::embed
