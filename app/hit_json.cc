#include "app/hit_json.h"

namespace korvane::app {

// The record JSON forms of types/ and query/ are these renderings; the names here are the ones
// the front ends use.
Json hit_to_json(const SearchHit& hit) { return to_json(hit); }

Json hits_to_json(const std::vector<SearchHit>& hits) { return to_json(hits); }

Json search_result_to_json(const query::SearchResult& result) { return query::to_json(result); }

}  // namespace korvane::app
