#include "app/mcp/call_path_warmup.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace korvane::mcp {
namespace {

struct CodeRanges {
  size_t bytes = 0;
  bool done = false;  // the executable, always the first object listed, was seen
};

void map_range(uintptr_t lo, uintptr_t hi, uintptr_t page) {
  lo &= ~(page - 1);
#ifdef MADV_POPULATE_READ
  if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_READ) == 0) return;
#endif
  // The code is readable: a read of each page maps it as a run of it would.
  volatile uint8_t sink = 0;
  for (uintptr_t at = lo; at < hi; at += page) sink = sink ^ *reinterpret_cast<const uint8_t*>(at);
}

int map_executable_code(struct dl_phdr_info* info, size_t, void* data) {
  CodeRanges& ranges = *static_cast<CodeRanges*>(data);
  if (ranges.done) return 1;
  ranges.done = true;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || ph.p_memsz == 0) continue;
    const uintptr_t lo = uintptr_t(info->dlpi_addr + ph.p_vaddr);
    map_range(lo, lo + ph.p_memsz, page);
    ranges.bytes += ph.p_memsz;
  }
  return 1;
}

}  // namespace

// Not inlined, so that the block lies below the caller's frame and is released on return.
__attribute__((noinline)) void fault_in_stack(size_t bytes) {
  if (bytes == 0) return;
  volatile uint8_t* block = static_cast<volatile uint8_t*>(__builtin_alloca(bytes));
  // From the top down, the order in which a stack grows.
  for (size_t at = bytes; at > 0;) {
    at = at > 4096 ? at - 4096 : 0;
    block[at] = 0;
  }
  asm volatile("" : : "r"(block) : "memory");
}

size_t map_code_pages() {
  CodeRanges ranges;
  ::dl_iterate_phdr(map_executable_code, &ranges);
  return ranges.bytes;
}

}  // namespace korvane::mcp
