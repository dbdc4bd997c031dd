#include "query/gram_list_cache.h"

#include <utility>

namespace korvane::query {

void GramListCache::put(Gram gram, bool ignore_case, Entry entry) {
  const uint64_t weight = 64 + (entry.docs ? entry.docs->size() * sizeof(index::DocAddr) : 0);
  const bool adds_docs = entry.docs != nullptr;
  // Another search that worked it out meanwhile found the same weight and documents.
  lru_.put(key_of(gram, ignore_case), std::move(entry), weight,
           [adds_docs](const Entry& old) { return adds_docs && !old.docs; });
}

}  // namespace korvane::query
