#include "query/gram_list_cache.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace korvane::query {

void GramListCache::put(Gram gram, bool ignore_case, Entry entry) {
  const uint64_t weight = 64 + (entry.docs ? entry.docs->size() * sizeof(index::DocAddr) : 0);
  const bool adds_docs = entry.docs != nullptr;
  // Another search that worked it out meanwhile found the same weight and documents.
  lru_.put(key_of(gram, ignore_case), std::move(entry), weight,
           [adds_docs](const Entry& old) { return adds_docs && !old.docs; });
}

std::shared_ptr<const InheritedGramLists> InheritedGramLists::of(
    std::shared_ptr<GramListCache> cache, const index::ShardSet& old, const index::ShardSet& now) {
  if (!cache || old.size() == 0) return nullptr;
  // Identities are hashes of a file's path and stat: the path is compared too.
  std::unordered_map<uint64_t, size_t> index_of;
  for (size_t i = 0; i < now.size(); ++i) index_of.emplace(now.shard(i).identity(), i);
  auto inherited = std::make_shared<InheritedGramLists>();
  inherited->cache = std::move(cache);
  std::vector<bool> kept(now.size(), false);
  for (size_t i = 0; i < old.size(); ++i) {
    auto it = index_of.find(old.shard(i).identity());
    if (it == index_of.end() || now.shard(it->second).path() != old.shard(i).path()) return nullptr;
    // Renumbered documents stay in order only while the old shards keep theirs.
    if (!inherited->renumbered.empty() && it->second <= inherited->renumbered.back()) {
      return nullptr;
    }
    inherited->renumbered.push_back(it->second);
    kept[it->second] = true;
  }
  for (size_t i = 0; i < now.size(); ++i) {
    if (!kept[i]) inherited->added.push_back(i);
  }
  return inherited;
}

std::vector<index::DocAddr> InheritedGramLists::merge(
    std::span<const index::DocAddr> old_docs, std::span<const index::DocAddr> added_docs) const {
  std::vector<index::DocAddr> out;
  out.reserve(old_docs.size() + added_docs.size());
  auto added = added_docs.begin();
  for (const index::DocAddr& d : old_docs) {
    const index::DocAddr now{renumbered[d.shard], d.docid};
    while (added != added_docs.end() && *added < now) out.push_back(*added++);
    out.push_back(now);
  }
  out.insert(out.end(), added, added_docs.end());
  return out;
}

}  // namespace korvane::query
