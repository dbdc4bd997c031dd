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

char* map_room(size_t len) { return reinterpret_cast<char*>(map_huge_aligned(len)); }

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
