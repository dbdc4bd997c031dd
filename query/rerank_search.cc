// Reranked hybrid search: a larger fused pool, reordered by a reranker's scores.
#include <algorithm>
#include <numeric>

#include "query/engine.h"
#include "query/hybrid_fusion.h"

namespace korvane::query {

// Fused files shown to the reranker: three per result wanted, at least this many.
inline constexpr size_t kRerankMinPool = 30;

Result<std::vector<HybridHit>> Engine::search_hybrid_fused_reranked(
    std::string_view query, size_t limit, const embed::Embedder& embedder,
    const embed::Reranker& reranker, FusionAlgo algo,
    const std::optional<std::string>& repo) const {
  const size_t pool = limit > SIZE_MAX / 3 ? SIZE_MAX : std::max(3 * limit, kRerankMinPool);
  KORVANE_ASSIGN_OR_RETURN(std::vector<HybridHit> fused,
                           search_hybrid_in(query, pool, embedder, algo, repo));
  if (fused.empty()) return fused;
  const size_t n = fused.size();
  std::vector<std::string> docs;
  docs.reserve(n);
  for (const HybridHit& h : fused) docs.push_back(h.hit.path + "\n" + h.hit.snippet);
  KORVANE_ASSIGN_OR_RETURN(std::vector<embed::RerankScore> scored, reranker.rerank(query, docs));
  std::vector<std::optional<double>> table(n);
  for (const embed::RerankScore& s : scored) {
    if (s.index < n) table[s.index] = s.score;  // indices past the list are ignored
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (table[a].has_value() != table[b].has_value()) return table[a].has_value();
    if (!table[a]) return false;
    return total_less(*table[b], *table[a]);
  });
  std::vector<HybridHit> out;
  const size_t take = std::min(limit, n);
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    out.push_back(fused[order[i]]);
    out.back().rerank_score = table[order[i]];
  }
  return out;
}

}  // namespace korvane::query
