// JSON renderings of search results shared by the command line and the servers. Every object
// is a nlohmann::json value, so members come out in sorted key order.
#pragma once

#include <vector>

#include "query/engine.h"
#include "types/json.h"
#include "types/records.h"

namespace korvane::app {

// {"col","lang","line","path","repo","score","snippet"}; "score" is the 32-bit score widened to
// 64 bits, null when not finite.
Json hit_to_json(const SearchHit& hit);
// An array of hit_to_json objects in list order.
Json hits_to_json(const std::vector<SearchHit>& hits);
// One fused file: {"bm25_rank","hit","lex_rank","rerank_score","rrf","sem_rank"}, "hit" being
// hit_to_json of its representative; a rank or score that is absent, and a score that is not
// finite, is null.
Json hybrid_hit_to_json(const query::HybridHit& hit);
// An array of hybrid_hit_to_json objects in list order.
Json hybrid_hits_to_json(const std::vector<query::HybridHit>& hits);
// A lexical search result: {"hits": [...], "took_ms": n, "truncated": b}.
Json search_result_to_json(const query::SearchResult& result);

}  // namespace korvane::app
