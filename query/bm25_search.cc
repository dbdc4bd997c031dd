// The BM25 leg: the chunk rows that score best for the query's words, named through the vector
// plane's row metadata.
#include <filesystem>

#include "core/log.h"
#include "query/chunk_rows.h"
#include "query/engine.h"

namespace korvane::query {
namespace {

std::string stem_of(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace

bool planes_in_step(const embed::VecSet& vectors, const embed::Bm25Set& bm25) {
  if (vectors.segment_count() != bm25.segment_count()) return false;
  for (size_t i = 0; i < vectors.segment_count(); ++i) {
    if (vectors.segment_rows(i) != bm25.segment_rows(i)) return false;
    if (stem_of(vectors.segment_path(i)) != stem_of(bm25.segment_path(i))) return false;
  }
  return true;
}

Result<SearchPlanes> search_planes(const Engine& engine, std::string_view model) {
  KORVANE_ASSIGN_OR_RETURN(embed::pipeline::PlaneSets sets, engine.planes(model));
  SearchPlanes planes{std::move(sets.vec), std::move(sets.bm25)};
  planes.in_step = !planes.vec || (planes.bm25 && planes_in_step(*planes.vec, *planes.bm25));
  return planes;
}

Result<std::vector<SearchHit>> Engine::search_bm25_in(
    std::string_view query, size_t limit, std::string_view model,
    const std::optional<std::string>& repo) const {
  KORVANE_TRY_STATUS(check_patterns(query));
  KORVANE_ASSIGN_OR_RETURN(SearchPlanes planes, search_planes(*this, model));
  std::shared_ptr<const embed::Bm25Set> bm25 = std::move(planes.bm25);
  std::shared_ptr<const embed::VecSet> vectors = std::move(planes.vec);
  if (!bm25 || !vectors) return std::vector<SearchHit>();
  // A BM25 row is named by the vector row of the same number: when the planes disagree (a
  // segment of one plane without its twin, or twins of different lengths) the names would be
  // another chunk's, so the leg answers nothing.
  if (!planes_in_step(*vectors, *bm25)) {
    log::warn("korvane_query", "bm25 plane out of step with the vector plane; no bm25 hits",
              {{"model", std::string(model)}});
    return std::vector<SearchHit>();
  }
  const uint64_t total = vectors->total_rows();
  size_t k = size_t(std::min<uint64_t>(limit, total));
  TextAndFilters split = split_filter_words(query);
  RowFilter filter(*this, std::move(split.filters), repo);
  std::vector<embed::ScoredRow> rows;
  if (filter.accepts_all()) {
    rows = bm25->search(split.text, k);
  } else {
    rows = bm25->search_where(split.text, k, [&](uint32_t row) {
      if (row >= total) return false;
      const embed::VecRowMeta* meta = vectors->row_meta(row);
      return meta != nullptr && filter.accepts(*meta);
    });
  }
  std::erase_if(rows, [total](const embed::ScoredRow& r) { return r.first >= total; });
  return rows_to_hits(*this, *vectors, rows);
}

}  // namespace korvane::query
