#include "core/huge_pages.h"

#include <sys/mman.h>

#include <utility>

namespace korvane {

namespace {

// A 2 MiB-aligned anonymous mapping of `len` bytes (a multiple of 2 MiB), or nullptr: more is
// reserved and the unaligned ends are given back.
uint8_t* map_aligned(size_t len) {
  const size_t reserve = len + kHugePageBytes;
  void* p = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t lo = uintptr_t(p);
  const uintptr_t at = (lo + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
  if (at > lo) ::munmap(p, at - lo);
  if (const uintptr_t end = lo + reserve; end > at + len) {
    ::munmap(reinterpret_cast<void*>(at + len), end - (at + len));
  }
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(at), len, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<uint8_t*>(at);
}

}  // namespace

HugePageBuffer::HugePageBuffer(size_t bytes) : size_(bytes) {
  const size_t whole = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (bytes >= kHugePageBytes && whole - bytes <= bytes / 8) {
    if (uint8_t* p = map_aligned(whole)) {
      data_ = p;
      mapped_ = whole;
      return;
    }
  }
  data_ = new uint8_t[bytes];
}

HugePageBuffer::~HugePageBuffer() { release(); }

HugePageBuffer::HugePageBuffer(HugePageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {}

HugePageBuffer& HugePageBuffer::operator=(HugePageBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

void HugePageBuffer::release() {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace korvane
