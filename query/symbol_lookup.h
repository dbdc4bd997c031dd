// Where a name is defined and where it is called, from the symbol and call postings of the
// visible documents. Both lookups return SearchHit records like the lexical search (col 0, the
// definition or call line as snippet), sorted by sort_hits and cut to `limit` after the whole
// result is computed. Neither fails: rows whose document or content cannot be read are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "query/engine.h"
#include "query/plausibility.h"
#include "types/records.h"

namespace korvane::query {

// Scores of the hits: a definition under the exact name, one found by the fallback, a call site.
inline constexpr float kExactDefinitionScore = 10.0f;
inline constexpr float kFallbackDefinitionScore = 1.0f;
inline constexpr float kCallSiteScore = 1.0f;

// The hit of line `line` of document `docid` in shard `shard`, with its snippet read through the
// content cache; nothing when the shard, the document or its content cannot be read.
std::optional<SearchHit> posting_hit(const Engine& engine, size_t shard, uint32_t docid,
                                     uint32_t line, float score);

// The hits of symbol rows with `score`, in row order; rows that give nothing are dropped. Each
// document is read once and its lines indexed once, however many rows it holds, so the cost is
// linear in the rows and the documents' sizes.
std::vector<SearchHit> posting_hits(const Engine& engine,
                                    const std::vector<index::VisibleSymbol>& rows, float score);

// The definitions of exactly `name` (case-sensitive), score 10. When none is visible, the
// definitions (score 1) of every identifier containing `name` on the lines where a lexical search
// for `name` finds it.
std::vector<SearchHit> find_symbol(const Engine& engine, std::string_view name, size_t limit);

// The shape of the root `name` from its visible definitions; `open` when none can be read.
RootShape root_shape(const Engine& engine, std::string_view name);

// The recorded call sites of exactly `name` that the plausibility test accepts against the
// name's root shape, score 1. No fallback.
std::vector<SearchHit> who_calls(const Engine& engine, std::string_view name, size_t limit);

}  // namespace korvane::query
