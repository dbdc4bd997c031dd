// Memory for the state a shard's documents are decoded with: zstd's decompression contexts and
// decoding dictionaries, which zstd allocates through it, and the dictionaries' own bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "core/huge_pages.h"

namespace korvane::index {

// Blocks on 2 MiB pages shared with other such blocks (HugePageSlice). Decoding a few documents
// otherwise writes a hundred or more fresh 4 KiB heap pages of this state (a context of some
// 100 KB, and per shard a dictionary of some 110 KB and its 27 KB of tables), and on a virtual
// machine each costs microseconds at its first write; side by side on one 2 MiB page they cost
// about what a dozen do. Blocks are taken and given back by one thread at a time.
class DecodingMemory {
 public:
  DecodingMemory() = default;
  DecodingMemory(const DecodingMemory&) = delete;
  DecodingMemory& operator=(const DecodingMemory&) = delete;

  // A block of `bytes` (its bytes not set), held until give_back() or the end of this object;
  // nullptr when none can be had.
  void* take(size_t bytes);
  // Lets a block taken here go; nullptr is ignored.
  void give_back(void* block);

  // take() and give_back() in the shape of zstd's custom allocator, `opaque` being the memory.
  static void* take_for(void* opaque, size_t bytes);
  static void give_back_for(void* opaque, void* block);

 private:
  std::vector<HugePageSlice> blocks_;
};

}  // namespace korvane::index
