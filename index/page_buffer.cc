#include "index/page_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "index/backed_pages.h"

namespace korvane::index {
namespace {

// The room first mapped: one 2 MiB page, where the system gives huge pages.
constexpr size_t kRoomStep = size_t(2) << 20;

// A 2 MiB-aligned anonymous mapping of `len` bytes (a multiple of 2 MiB) that asks for huge
// pages, or nullptr: more is mapped and the unaligned ends are given back.
char* map_room(size_t len) {
  const size_t reserve = len + kRoomStep;
  void* p = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t lo = uintptr_t(p);
  const uintptr_t at = (lo + kRoomStep - 1) & ~uintptr_t(kRoomStep - 1);
  if (at > lo) ::munmap(p, at - lo);
  if (const uintptr_t end = lo + reserve; end > at + len) {
    ::munmap(reinterpret_cast<void*>(at + len), end - (at + len));
  }
#ifdef MADV_HUGEPAGE
  (void)::madvise(reinterpret_cast<void*>(at), len, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<char*>(at);
}

}  // namespace

bool PageBuffer::reserve(size_t len) {
  if (len <= cap_) return true;
  if (len > SIZE_MAX - kRoomStep) return false;
  const size_t cap = std::max(kSmallest, (len + kStep - 1) / kStep * kStep);
  if (cap > room_) {
    const size_t room = (cap + kRoomStep - 1) / kRoomStep * kRoomStep;
    // The pages the buffer had move with it (no copy, no new fault).
    char* p =
        bytes_ ? static_cast<char*>(::mremap(bytes_, room_, room, MREMAP_MAYMOVE)) : map_room(room);
    if (p == MAP_FAILED || p == nullptr) {
      release();
      size_ = 0;
      return false;
    }
    bytes_ = p;
    room_ = room;
  }
  back_pages(bytes_ + cap_, cap - cap_);
  cap_ = cap;
  return true;
}

void PageBuffer::release() {
  if (bytes_) ::munmap(bytes_, room_);
  bytes_ = nullptr;
  cap_ = 0;
  room_ = 0;
}

PageBuffer& thread_page_buffer() {
  thread_local PageBuffer buffer;
  return buffer;
}

}  // namespace korvane::index
