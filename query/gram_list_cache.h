// The candidate lists of trigrams, kept by an engine that serves many searches so that a trigram
// asked for again costs a lookup instead of a walk of every shard's map, the decoding of its
// posting lists and their union.
//
// An entry holds what Engine::gram_candidates works out for one trigram and case mode: the
// weight (the summed sizes of its posting lists, every case variant and shard) and, once the
// trigram was among those a search intersected, the documents of its posting lists. Both depend
// only on the engine's shards, which never change while the engine lives, so an entry never goes
// stale; an engine opened after a reload or a re-index starts with an empty cache, or takes its
// predecessor's entries one by one as its searches ask for them (InheritedGramLists). Lists
// are only kept while no shard recorded lookup damage, so a damaged shard is read (and its damage
// reported) as without the cache.
//
// Bounded by bytes and entries (a SegmentedLru); no lock is held while a list is worked out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "index/shard_set.h"
#include "query/segmented_lru.h"
#include "types/records.h"

namespace korvane::query {

class GramListCache {
 public:
  struct Entry {
    uint64_t weight = 0;
    // The documents holding the trigram (visibility not applied), ascending; null until a search
    // decoded them.
    std::shared_ptr<const std::vector<index::DocAddr>> docs;
  };

  static constexpr size_t kSegments = 16;
  // Held at most: documents of the kept lists (at 16 bytes each) and entries.
  static constexpr uint64_t kMaxBytes = 32ull << 20;
  static constexpr size_t kMaxEntries = 64 * 1024;

  GramListCache() = default;
  GramListCache(const GramListCache&) = delete;
  GramListCache& operator=(const GramListCache&) = delete;

  // The entry of (gram, ignore_case), or nothing.
  std::optional<Entry> get(Gram gram, bool ignore_case) { return lru_.get(key_of(gram, ignore_case)); }
  // Keeps `entry` for (gram, ignore_case); it replaces an entry there only to add documents.
  void put(Gram gram, bool ignore_case, Entry entry);

  size_t size() const { return lru_.size(); }

 private:
  struct KeyHash {
    size_t operator()(uint64_t k) const { return size_t(k); }
  };
  static uint64_t key_of(Gram gram, bool ignore_case) {
    return uint64_t(gram) << 1 | (ignore_case ? 1 : 0);
  }
  SegmentedLru<uint64_t, Entry, KeyHash, kSegments> lru_{kMaxBytes, kMaxEntries};
};

// The cache of an engine open before, for an engine whose shards are the old engine's (the same
// files, in the same order) with some added among them, as a re-index leaves them: an old entry's
// weight and documents are those of the old shards, so the new engine completes them with the
// added shards' lists alone and renumbers the documents to its own shard order.
struct InheritedGramLists {
  std::shared_ptr<GramListCache> cache;
  std::vector<size_t> renumbered;  // the new index of each old shard, ascending
  std::vector<size_t> added;       // the new indices of the shards the old engine lacked

  // Null unless every shard of `old` is in `now`, same file and order (Shard::identity and path).
  static std::shared_ptr<const InheritedGramLists> of(std::shared_ptr<GramListCache> cache,
                                                      const index::ShardSet& old,
                                                      const index::ShardSet& now);
  // `old_docs` (in the old engine's numbering, ascending) renumbered and merged with `added_docs`
  // (documents of added shards, ascending): the documents in the new numbering, ascending.
  std::vector<index::DocAddr> merge(std::span<const index::DocAddr> old_docs,
                                    std::span<const index::DocAddr> added_docs) const;
};

}  // namespace korvane::query
