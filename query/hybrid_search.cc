// Hybrid search: the lexical, BM25 and semantic legs side by side, fused per file.

#include <chrono>

#include "core/log.h"
#include "core/parallel.h"
#include "query/engine.h"
#include "query/hybrid_fusion.h"

namespace korvane::query {

// Hits each leg is asked for at least.
inline constexpr size_t kHybridMinPool = 50;

Result<std::vector<HybridHit>> Engine::search_hybrid_in(
    std::string_view query, size_t limit, const embed::Embedder& embedder, FusionAlgo algo,
    const std::optional<std::string>& repo) const {
  const size_t pool = std::max(limit, kHybridMinPool);
  // A pattern that does not compile fails the search, as it fails the lexical mode, instead of
  // leaving the other legs to answer without it.
  KORVANE_TRY_STATUS(check_patterns(query));
  auto t0 = std::chrono::steady_clock::now();

  std::vector<SearchHit> lex;
  Result<std::vector<SearchHit>> bm25 = std::vector<SearchHit>();
  Result<std::vector<SearchHit>> sem = std::vector<SearchHit>();
  auto lexical_leg = [&] {
    // The query is parsed as given; a scope restricts it to exactly that repository, as the
    // other legs are restricted. An empty query only empties this leg.
    Result<Query> q = parse(query);
    if (!q.ok()) return;
    q->repo_exact = repo;
    lex = search_with_cap_lines(*q, pool, kDefaultMaxDocs, /*cap_lines=*/1).hits;
  };
  auto bm25_leg = [&] { bm25 = search_bm25_in(query, pool, embedder.model_id(), repo); };
  auto semantic_leg = [&] { sem = search_semantic_in(query, pool, embedder, repo); };
  parallel::invoke(lexical_leg, [&] { parallel::invoke(bm25_leg, semantic_leg); });
  if (!bm25.ok()) return std::move(bm25).error();
  if (!sem.ok()) return std::move(sem).error();

  auto elapsed = std::chrono::steady_clock::now() - t0;
  uint64_t legs_ms =
      elapsed.count() < 0
          ? 0
          : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log::debug(
      "korvane_query", "hybrid legs (parallel)",
      {{"legs_ms", legs_ms}, {"lex", lex.size()}, {"bm25", bm25->size()}, {"sem", sem->size()}});
  return fuse_legs(lex, *bm25, *sem, algo, fusion_weights(), limit);
}

}  // namespace korvane::query
