// What the semantic and BM25 legs share: the filter a query puts on chunk rows, and the parallel
// conversion of scored rows into hits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "embed/bm25_set.h"
#include "embed/vec_set.h"
#include "query/query.h"
#include "types/records.h"

namespace korvane::query {

class Engine;

// Accepts a row when its repository is exactly `scope` (when given) and its file passes the
// query's repo:, lang: and path: filters by the rules of filters_pass. The language is the
// indexed document's: a row whose file is not visible fails a lang: filter. Safe to call from
// several threads.
class RowFilter {
 public:
  RowFilter(const Engine& engine, Query filters, std::optional<std::string> scope);
  bool accepts_all() const { return !scope_ && !filtered_; }
  bool accepts(const embed::VecRowMeta& meta) const;

 private:
  const Engine& engine_;
  Query filters_;
  std::optional<std::string> scope_;
  bool filtered_ = false;
};

// Engine::row_hit of every row, on the data-parallel pool; rows without a hit are left out and
// the hits keep the order of their rows.
std::vector<SearchHit> rows_to_hits(const Engine& engine, const embed::VecSet& vectors,
                                    const std::vector<embed::ScoredRow>& rows);

// Whether every BM25 segment is the twin of the vector segment at its position: the same file
// stem and the same number of rows. Only then does a BM25 row number name the same chunk as the
// vector row of that number.
bool planes_in_step(const embed::VecSet& vectors, const embed::Bm25Set& bm25);

// A model's two planes as a search reads them. Planes out of step (a segment of one plane without
// its twin, or a publication that a writer left unfinished) are repaired first when no writer is
// at work, and opened again; `in_step` says whether they agree after that. `vec` is null without
// a vector plane, `bm25` without a BM25 plane.
struct SearchPlanes {
  std::shared_ptr<const embed::VecSet> vec;
  std::shared_ptr<const embed::Bm25Set> bm25;
  bool in_step = true;
};
Result<SearchPlanes> search_planes(const Engine& engine, std::string_view model);

}  // namespace korvane::query
