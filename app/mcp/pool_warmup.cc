#include "app/mcp/pool_warmup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/parallel.h"

namespace korvane::mcp {
namespace {

std::atomic<size_t> g_warmed{0};
thread_local bool t_warmed = false;

// Writes a page at a time into a fresh block, so that the block's pages are the arena's from
// then on. Twice: a block above the allocator's mmap threshold is mapped on its own, and freeing
// it raises the threshold, so that the second block comes from the arena and stays with it.
void touch_heap(size_t bytes) {
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<char[]> block(new char[bytes]);
    volatile char* p = block.get();
    for (size_t at = 0; at < bytes; at += 4096) p[at] = 0;
    p[bytes - 1] = 0;
  }
}

}  // namespace

void warm_thread_heap() {
  if (t_warmed) return;
  t_warmed = true;
  touch_heap(kPoolHeapBytes);
}

size_t warm_pool_threads(const std::function<void()>& warm) {
  const size_t pieces = size_t(std::max(1, parallel::max_concurrency()));
  parallel::for_ranges(
      0, pieces, 1,
      [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          if (t_warmed) {
            // A moment for the pool threads to claim the other pieces, rather than this
            // thread running through them all.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          t_warmed = true;
          if (warm) warm();
          touch_heap(kPoolHeapBytes);
          g_warmed.fetch_add(1);
        }
      },
      parallel::Split::kGrain);
  return g_warmed.load();
}

}  // namespace korvane::mcp
