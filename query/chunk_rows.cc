#include "query/chunk_rows.h"

#include "core/parallel.h"
#include "query/engine.h"

namespace korvane::query {

RowFilter::RowFilter(const Engine& engine, Query filters, std::optional<std::string> scope)
    : engine_(engine), filters_(std::move(filters)), scope_(std::move(scope)) {
  filtered_ = filters_.repo || filters_.lang || filters_.path;
}

bool RowFilter::accepts(const embed::VecRowMeta& meta) const {
  if (scope_ && meta.repo != *scope_) return false;
  if (!filtered_) return true;
  DocMeta doc;
  doc.path = meta.path;
  if (filters_.lang) {
    std::optional<DocAddr> at = engine_.locate_doc(meta.repo, meta.path);
    if (!at || at->shard >= engine_.shards().size()) return false;
    std::optional<DocMeta> indexed = engine_.shards().shard(at->shard).doc(at->docid);
    if (!indexed) return false;
    doc.lang = indexed->lang;
  }
  return filters_pass_named(filters_, meta.repo, doc);
}

std::vector<SearchHit> rows_to_hits(const Engine& engine, const embed::VecSet& vectors,
                                    const std::vector<embed::ScoredRow>& rows) {
  std::vector<std::optional<SearchHit>> slots(rows.size());
  // Contiguous runs: each slot is written by one task, and reading the slots in order gives the
  // same list as a sequential conversion.
  parallel::for_each(0, rows.size(), [&](size_t i) {
    slots[i] = engine.row_hit(vectors, rows[i].first, rows[i].second);
  });
  std::vector<SearchHit> hits;
  hits.reserve(rows.size());
  for (std::optional<SearchHit>& h : slots) {
    if (h) hits.push_back(std::move(*h));
  }
  return hits;
}

}  // namespace korvane::query
