#include "index/page_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "core/huge_pages.h"
#include "index/backed_pages.h"

namespace korvane::index {
namespace {

// The room first mapped: one 2 MiB page, where the system gives huge pages.
constexpr size_t kRoomStep = kHugePageBytes;
constexpr size_t kPage = 4096;

// `len` bytes of room, asking for huge pages when `huge` and for none otherwise (a system that
// gives them to every large mapping would zero 2 MiB at the first page backed); nullptr when
// the room cannot be had.
char* map_room(size_t len, bool huge) {
  if (huge) return reinterpret_cast<char*>(map_huge_aligned(len));
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_NOHUGEPAGE
  (void)::madvise(p, len, MADV_NOHUGEPAGE);
#endif
  return static_cast<char*>(p);
}

}  // namespace

bool PageBuffer::reserve(size_t len) {
  if (len <= cap_) return true;
  if (len > SIZE_MAX - kRoomStep) return false;
  if (bytes_ == nullptr) huge_ = huge_pages_wanted();
  // On a huge page the first touch zeroes the whole 2 MiB page: backing more than asked costs
  // nothing more there, and saves the steps of a buffer that grows. On 4 KiB pages each page
  // backed is a page zeroed that nothing may read.
  const size_t cap = huge_ ? std::max(kSmallest, (len + kStep - 1) / kStep * kStep)
                           : (len + kPage - 1) / kPage * kPage;
  if (cap > room_) {
    const size_t room = (cap + kRoomStep - 1) / kRoomStep * kRoomStep;
    // The pages the buffer had move with it (no copy, no new fault).
    char* p = bytes_ ? static_cast<char*>(::mremap(bytes_, room_, room, MREMAP_MAYMOVE))
                     : map_room(room, huge_);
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
