#include "app/mcp/lookup_warmup.h"

#include <algorithm>
#include <map>
#include <utility>

#include "symbols/lang_spec.h"

namespace korvane::mcp {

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

void warm_outlines(const std::vector<Lang>& langs, const std::atomic<bool>* stop) {
  for (Lang lang : langs) {
    if (stop != nullptr && stop->load()) return;
    (void)symbols::spec(lang);
  }
}

}  // namespace korvane::mcp
