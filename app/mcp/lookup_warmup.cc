/*
 * Chooses warm-up work from a shard set's visible documents and runs it without keeping results:
 * indexed_languages orders languages by document count, parse_samples picks one document per
 * language in that order, and warm_parsers outlines those samples and returns the longest
 * definition name for warm_lookup to search. warm_decode_buffer and warm_outlines stand alone.
 * Stop flags are checked only before each item, so an item already started runs to its end.
 */
#include "app/mcp/lookup_warmup.h"

#include <algorithm>
#include <map>
#include <utility>

#include "query/symbol_lookup.h"
#include "symbols/lang_spec.h"
#include "symbols/outline.h"

namespace korvane::mcp {
namespace {

// As many rows as the find_symbol tool asks the engine for.
constexpr size_t kWarmLookupRows = 400;

}  // namespace

// std::map yields languages in code order, and stable_sort keeps that order among equal counts,
// which gives ties their order.
std::vector<Lang> indexed_languages(const index::ShardSet& shards) {
  std::map<Lang, size_t> counts;
  for (const index::VisibleDoc& d : shards.cache().docs) ++counts[d.meta.lang];
  std::vector<std::pair<Lang, size_t>> order(counts.begin(), counts.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Lang> out;
  out.reserve(order.size());
  for (const auto& [lang, count] : order) out.push_back(lang);
  return out;
}

std::vector<index::VisibleDoc> parse_samples(const index::ShardSet& shards,
                                             const std::vector<Lang>& langs) {
  // Per language: the largest document within the bound, else the smallest above it.
  std::map<Lang, index::VisibleDoc> within, above;
  for (const index::VisibleDoc& d : shards.cache().docs) {
    if (d.meta.size <= kWarmParseBytes) {
      // emplace keeps the first document seen; a later one replaces it only when strictly larger,
      // so of equal sizes the earlier stays.
      auto [it, fresh] = within.emplace(d.meta.lang, d);
      if (!fresh && d.meta.size > it->second.meta.size) it->second = d;
    } else {
      auto [it, fresh] = above.emplace(d.meta.lang, d);
      // Strictly smaller replaces, so here too ties keep the earlier document.
      if (!fresh && d.meta.size < it->second.meta.size) it->second = d;
    }
  }
  std::vector<index::VisibleDoc> out;
  for (Lang lang : langs) {
    if (symbols::spec(lang) == nullptr) continue;
    if (auto it = within.find(lang); it != within.end()) {
      out.push_back(it->second);
    } else if (auto big = above.find(lang); big != above.end()) {
      out.push_back(big->second);
    }
  }
  return out;
}

std::string warm_parsers(const index::ShardSet& shards,
                         const std::vector<index::VisibleDoc>& samples,
                         const std::atomic<bool>* stop) {
  std::string longest;
  for (const index::VisibleDoc& d : samples) {
    if (stop != nullptr && stop->load()) break;
    // A shard index past the set's end is skipped rather than read.
    if (d.shard >= shards.size()) continue;
    Result<std::string> text = shards.shard(d.shard).content(d.docid);
    if (!text.ok()) continue;
    for (const symbols::OutlineItem& item : symbols::outline(d.meta.lang, d.meta.path, *text)) {
      if (item.name.size() > longest.size()) longest = item.name;
    }
  }
  return longest;
}

void warm_lookup(const query::Engine& engine, const std::string& name) {
  // The second lookup drops one character, so grow_storage_to is also searched as grow_storage_t.
  if (name.size() < kWarmLookupMinName) return;
  (void)query::find_symbol(engine, name, kWarmLookupRows);
  (void)query::find_symbol(engine, std::string_view(name).substr(0, name.size() - 1),
                           kWarmLookupRows);
}

void warm_decode_buffer(const index::ShardSet& shards, uint64_t max_bytes) {
  const index::VisibleDoc* largest = nullptr;
  for (const index::VisibleDoc& d : shards.cache().docs) {
    if (d.meta.size > max_bytes || d.shard >= shards.size()) continue;
    // The pointer refers into the cache's documents and is used before return.
    if (largest == nullptr || d.meta.size > largest->meta.size) largest = &d;
  }
  if (largest != nullptr) (void)shards.shard(largest->shard).content(largest->docid);
}

void warm_outlines(const std::vector<Lang>& langs, const std::atomic<bool>* stop) {
  for (Lang lang : langs) {
    // Calling spec is what builds the tables; its result is discarded.
    if (stop != nullptr && stop->load()) return;
    (void)symbols::spec(lang);
  }
}

}  // namespace korvane::mcp
