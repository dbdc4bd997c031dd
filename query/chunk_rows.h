// What the semantic and BM25 legs share: the filter a query puts on chunk rows, and the parallel
// conversion of scored rows into hits.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embed/bm25_set.h"
#include "embed/vec_set.h"
#include "index/shard_set.h"
#include "query/cached_content.h"
#include "query/query.h"
#include "types/records.h"

namespace korvane::query {

class Engine;
class RowPlaces;

// Accepts a row when the engine may show its file at all (a layered engine's repository filter
// admits its repository and its (repository, path) is not hidden by an overlay), its repository
// is exactly `scope` (when given) and its file passes the query's repo:, lang: and path: filters
// by the rules of filters_pass. The language is the indexed document's: a row whose file is not
// visible fails a lang: filter. Applied while the legs pick their best rows, so that a restricted
// engine's `limit` rows are all rows it may show. Safe to call from several threads.
class RowFilter {
 public:
  RowFilter(const Engine& engine, Query filters, std::optional<std::string> scope);
  bool accepts_all() const { return !scope_ && !filtered_ && !restricted_; }
  // Whether only `scope` narrows the rows (VecSet::search_repo then finds them by their runs).
  bool scope_only() const { return scope_ && !filtered_ && !restricted_; }
  bool accepts(const embed::VecRowMeta& meta) const;

 private:
  const Engine& engine_;
  Query filters_;
  std::optional<std::string> scope_;
  bool filtered_ = false;
  // The engine's visibility rules, when they remove anything.
  const index::Visibility* visibility_ = nullptr;
  bool restricted_ = false;
};

// Engine::row_hit of every row, on the data-parallel pool; rows without a hit are left out and
// the hits keep the order of their rows.
std::vector<SearchHit> rows_to_hits(const Engine& engine, const embed::VecSet& vectors,
                                    const std::vector<embed::ScoredRow>& rows);

// A chunk row with its indexed document looked up: what Engine::row_hit reads before it picks
// the snippet. Null `meta` never occurs. `content` is the cache's entry, or null when the
// document was not decompressed because it is known to read (Engine::readable_docs): it is read
// when the row is shown (row_content).
struct RowDocument {
  const embed::VecRowMeta* meta = nullptr;
  CachedContentPtr content;
  Lang lang = Lang::kUnknown;
  float score = 0;
  size_t shard = 0;
  uint32_t docid = 0;
};
// The row and its document among the visible ones, not read (`content` null); nothing when
// either does not exist.
std::optional<RowDocument> look_up_row(const Engine& engine, const embed::VecSet& vectors,
                                       uint32_t row, float score);
// The same through the engine's table of `vectors` (RowPlaceCache::of): no hash probe, path or
// record read per row.
std::optional<RowDocument> look_up_row(const RowPlaces& places, const embed::VecSet& vectors,
                                       uint32_t row, float score);
// The reads of Engine::row_hit: the row looked up and its document read; nothing when the row,
// or its document among the visible ones, does not exist or the content cannot be read (which
// the shard records as damage).
std::optional<RowDocument> read_row_document(const Engine& engine, const embed::VecSet& vectors,
                                             uint32_t row, float score);
// The content of a row read so: `content`, else the document read now through the content
// cache; null when it cannot be read (recorded as damage, as by read_row_document).
CachedContentPtr row_content(const Engine& engine, const RowDocument& doc);
// The hit Engine::row_hit makes of a row read so, whose `content` is set; nothing when its
// window holds nothing readable.
std::optional<SearchHit> row_document_hit(const RowDocument& doc);

// read_row_document of every row, in the order of the rows, except that the documents of
// Engine::readable_docs are not read (`content` null): a caller that shows few of many rows
// learns the same (every row's document reads, or its damage is recorded) without their text.
// The rows are looked up on the calling thread, the other documents read on the pool.
std::vector<std::optional<RowDocument>> read_row_documents(
    const Engine& engine, const embed::VecSet& vectors, const std::vector<embed::ScoredRow>& rows);
// The same written to `out`, one place a row (a buffer of the caller's, say on its scratch page).
void read_row_documents(const Engine& engine, const embed::VecSet& vectors,
                        std::span<const embed::ScoredRow> rows,
                        std::span<std::optional<RowDocument>> out);
// The first `count` hits, in row order, of the documents read whose row `wanted` accepts: what
// rows_to_hits gives filtered by `wanted` and cut to `count`, with snippets made (and documents
// not yet read, read) only for the rows up to the last hit kept (in runs on the pool). For
// callers that keep few of many rows.
std::vector<SearchHit> first_row_hits(const Engine& engine,
                                      std::span<const std::optional<RowDocument>> docs,
                                      size_t count,
                                      const std::function<bool(const embed::VecRowMeta&)>& wanted);

// Whether every BM25 segment is the twin of the vector segment at its position: the same file
// stem and the same number of rows. Only then does a BM25 row number name the same chunk as the
// vector row of that number.
bool planes_in_step(const embed::VecSet& vectors, const embed::Bm25Set& bm25);

// A model's two planes as a search reads them (Engine::planes): never a writer's work half done.
// `in_step` is false only for twins of different lengths (a damaged segment). Both null without
// a segment pair.
struct SearchPlanes {
  std::shared_ptr<const embed::VecSet> vec;
  std::shared_ptr<const embed::Bm25Set> bm25;
  bool in_step = true;
};
Result<SearchPlanes> search_planes(const Engine& engine, std::string_view model);

}  // namespace korvane::query
