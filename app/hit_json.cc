#include "app/hit_json.h"

#include <cmath>

namespace korvane::app {

// The record JSON forms of types/ and query/ are these renderings; the names here are the ones
// the front ends use.
Json hit_to_json(const SearchHit& hit) { return to_json(hit); }

Json hits_to_json(const std::vector<SearchHit>& hits) { return to_json(hits); }

namespace {

Json rank_json(const std::optional<uint64_t>& rank) { return rank ? Json(*rank) : Json(nullptr); }

Json score_json(std::optional<double> v) {
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

}  // namespace

Json hybrid_hit_to_json(const query::HybridHit& hit) {
  Json j = Json::object();
  j["bm25_rank"] = rank_json(hit.bm25_rank);
  j["hit"] = hit_to_json(hit.hit);
  j["lex_rank"] = rank_json(hit.lex_rank);
  j["rerank_score"] = score_json(hit.rerank_score);
  j["rrf"] = score_json(hit.rrf);
  j["sem_rank"] = rank_json(hit.sem_rank);
  return j;
}

Json hybrid_hits_to_json(const std::vector<query::HybridHit>& hits) {
  Json arr = Json::array();
  for (const query::HybridHit& h : hits) arr.push_back(hybrid_hit_to_json(h));
  return arr;
}

Json search_result_to_json(const query::SearchResult& result) { return query::to_json(result); }

}  // namespace korvane::app
