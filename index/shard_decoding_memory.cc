#include "index/shard_decoding_memory.h"

#include <algorithm>

#include "core/huge_pages.h"
#include "index/backed_pages.h"

namespace korvane::index {

namespace {
constexpr size_t kBackedBlock = size_t(64) << 10;
}  // namespace

void* DecodingMemory::take(size_t bytes) {
  HugePageSlice block(std::max<size_t>(bytes, 1));
  void* p = block.data();
  // A decoder writes its tables and a dictionary its bytes whole: off huge pages, back a large
  // block in one call rather than a fault per 4 KiB page.
  if (p != nullptr && !huge_pages_wanted() && bytes >= kBackedBlock) back_pages(p, bytes);
  if (p != nullptr) blocks_.push_back(std::move(block));
  return p;
}

void DecodingMemory::give_back(void* block) {
  if (block == nullptr) return;
  // A handful of blocks at most (a context or a dictionary and its bytes): a scan is enough.
  auto it = std::find_if(blocks_.begin(), blocks_.end(),
                         [&](const HugePageSlice& b) { return b.data() == block; });
  if (it == blocks_.end()) return;
  *it = std::move(blocks_.back());
  blocks_.pop_back();
}

void* DecodingMemory::take_for(void* opaque, size_t bytes) {
  return static_cast<DecodingMemory*>(opaque)->take(bytes);
}

void DecodingMemory::give_back_for(void* opaque, void* block) {
  static_cast<DecodingMemory*>(opaque)->give_back(block);
}

}  // namespace korvane::index
