// The semantic leg: the chunk rows nearest to the embedding of the query's words.
#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "query/chunk_rows.h"
#include "query/clean_query.h"
#include "query/engine.h"
#include "symbols/unicode_space.h"

namespace korvane::query {
namespace {

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  return d.count() < 0 ? 0
                       : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// KORVANE_EXPAND is read at every query: any value that is not blank turns expansion on.
bool expansion_on() {
  const char* v = std::getenv("KORVANE_EXPAND");
  if (v == nullptr) return false;
  return !symbols::trim_unicode_space(v).empty();
}

}  // namespace

Result<Engine::SemanticRows> Engine::semantic_rows(std::string_view query, size_t limit,
                                                   const embed::Embedder& embedder,
                                                   const std::optional<std::string>& repo) const {
  KORVANE_TRY_STATUS(check_patterns(query));
  KORVANE_ASSIGN_OR_RETURN(SearchPlanes planes, search_planes(*this, embedder.model_id()));
  std::shared_ptr<const embed::VecSet> vectors = std::move(planes.vec);
  if (!vectors || limit == 0) return SemanticRows{};
  // Vectors of the model exist: a query vector of a model that lost what they were made from
  // would rank them at random.
  KORVANE_TRY_STATUS(embedder.check_stored_vectors());
  if (!planes.in_step) {
    // Twins of different lengths (a damaged segment): the vector rows still answer.
    log::warn("korvane_query", "semantic planes out of step; answers may hold stale rows",
              {{"model", embedder.model_id()}});
  }
  TextAndFilters split = split_filter_words(query);
  std::string cleaned = clean_query(split.text);
  if (cleaned.empty()) return SemanticRows{};

  auto t0 = std::chrono::steady_clock::now();
  std::string text = expansion_on() ? embedder.expand_query(cleaned) : std::move(cleaned);
  uint64_t expand_ms = ms_since(t0);
  std::vector<std::string> texts{std::move(text)};
  KORVANE_ASSIGN_OR_RETURN(std::vector<embed::Vector> vecs, embedder.embed(texts));
  if (vecs.empty()) {
    return Error("embedder " + embedder.model_id() + " returned no vector for the query");
  }
  uint64_t embed_ms = ms_since(t0) - expand_ms;

  // Never ask for more rows than the plane holds, however large the limit.
  size_t k = size_t(std::min<uint64_t>(limit, vectors->total_rows()));
  RowFilter filter(*this, std::move(split.filters), repo);
  std::vector<embed::ScoredRow> rows;
  if (filter.accepts_all()) {
    rows = vectors->search(vecs.front(), k);
  } else if (filter.scope_only()) {
    rows = vectors->search_repo(vecs.front(), k, *repo);
  } else {
    rows = vectors->search_where(
        vecs.front(), k, [&filter](const embed::VecRowMeta& m) { return filter.accepts(m); });
  }
  uint64_t vec_search_ms = ms_since(t0) - expand_ms - embed_ms;
  log::debug("korvane_query", "semantic leg",
             {{"expand_ms", expand_ms}, {"embed_ms", embed_ms}, {"vec_search_ms", vec_search_ms}});
  return SemanticRows{std::move(vectors), std::move(rows)};
}

Result<std::vector<SearchHit>> Engine::search_semantic_in(
    std::string_view query, size_t limit, const embed::Embedder& embedder,
    const std::optional<std::string>& repo) const {
  KORVANE_ASSIGN_OR_RETURN(SemanticRows found, semantic_rows(query, limit, embedder, repo));
  if (!found.vectors) return std::vector<SearchHit>();
  return rows_to_hits(*this, *found.vectors, found.rows);
}

}  // namespace korvane::query
