/*
 * On Linux, asks the kernel to fault in, writable, the pages of a buffer ahead of use; elsewhere
 * it does nothing.
 */
#include "index/backed_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace korvane::index {

void back_pages(void* data, size_t size) {
#ifdef __linux__
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  // Begin rounds up and end rounds down, so only whole 4096-byte pages inside the buffer are
  // advised: data 0x1010, size 0x3000 gives 0x2000 to 0x4000.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace korvane::index
