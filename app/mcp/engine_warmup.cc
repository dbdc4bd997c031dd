#include "app/mcp/engine_warmup.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/parallel.h"
#include "index/shard.h"
#include "index/shard_format.h"

namespace korvane::mcp {
namespace {

// Shard bytes whose pages are put in the page tables ahead of the first query, at most.
constexpr uint64_t kMappedBudget = 256ull << 20;
// Documents decompressed per thread of the pool.
constexpr size_t kDecodesPerThread = 4;

bool stopping(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// A shard is mapped, not read, when it opens, so the first query would take a page fault for
// every page it reads (on a virtual machine each one is a trap to the host). The kernel fills
// the page tables of a range in one call where it can; elsewhere each page is read once.
void populate(ByteView bytes) {
  if (bytes.empty()) return;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = uintptr_t(bytes.data()) & ~(page - 1);
  const uintptr_t end = uintptr_t(bytes.data()) + bytes.size();
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ) == 0) return;
  volatile uint8_t sink = 0;
  for (size_t at = 0; at < bytes.size(); at += page) sink = sink ^ bytes[at];
}

}  // namespace

void warm_engine(const query::Engine& engine, const std::atomic<bool>* stop) {
  const index::ShardSet& shards = engine.shards();
  uint64_t budget = kMappedBudget;
  for (size_t i = 0; i < shards.size() && budget > 0 && !stopping(stop); ++i) {
    for (uint32_t kind = 0; kind < index::kSectionSlots && budget > 0; ++kind) {
      std::optional<ByteView> bytes = shards.shard(i).section(kind);
      if (!bytes) continue;
      const size_t n = size_t(std::min<uint64_t>(bytes->size(), budget));
      populate(bytes->first(n));
      budget -= n;
    }
  }
  if (stopping(stop)) return;
  (void)engine.locate_doc("", "");  // builds the (repository, path) locator
  // A shard builds its decoding dictionary on its first decompression.
  parallel::for_each(0, shards.size(), [&](size_t i) {
    if (stopping(stop) || shards.shard(i).doc_count() == 0) return;
    (void)shards.shard(i).content(0);
  });
  // Every thread of the pool makes its decompression context on its first document.
  std::vector<std::pair<size_t, uint32_t>> docs;
  const size_t want = kDecodesPerThread * size_t(parallel::max_concurrency());
  for (size_t round = 0; docs.size() < want; ++round) {
    const size_t before = docs.size();
    for (size_t i = 0; i < shards.size() && docs.size() < want; ++i) {
      if (round < shards.shard(i).doc_count()) docs.emplace_back(i, uint32_t(round));
    }
    if (docs.size() == before) break;
  }
  parallel::for_ranges(
      0, docs.size(), 1,
      [&](size_t lo, size_t hi) {
        for (size_t d = lo; d != hi && !stopping(stop); ++d) {
          (void)shards.shard(docs[d].first).content(docs[d].second);
        }
      },
      parallel::Split::kGrain);
}

}  // namespace korvane::mcp
