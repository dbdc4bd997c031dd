#include "index/page_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "index/backed_pages.h"

namespace korvane::index {

bool PageBuffer::reserve(size_t len) {
  if (len <= cap_) return true;
  if (len > SIZE_MAX - kStep) return false;
  const size_t cap = std::max(kSmallest, (len + kStep - 1) / kStep * kStep);
  // The pages the buffer had move with it (no copy, no new fault).
  void* p = bytes_
                ? ::mremap(bytes_, cap_, cap, MREMAP_MAYMOVE)
                : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    release();
    size_ = 0;
    return false;
  }
  back_pages(static_cast<char*>(p) + cap_, cap - cap_);
  bytes_ = static_cast<char*>(p);
  cap_ = cap;
  return true;
}

void PageBuffer::release() {
  if (bytes_) ::munmap(bytes_, cap_);
  bytes_ = nullptr;
  cap_ = 0;
}

PageBuffer& thread_page_buffer() {
  thread_local PageBuffer buffer;
  return buffer;
}

}  // namespace korvane::index
