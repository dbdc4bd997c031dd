#include "app/hit_json.h"

namespace korvane::app {

Json hit_to_json(const SearchHit& hit) {
  Json j = Json::object();
  j["col"] = hit.col;
  j["lang"] = std::string(lang_name(hit.lang));
  j["line"] = hit.line;
  j["path"] = hit.path;
  j["repo"] = hit.repo;
  j["score"] = json_f32(hit.score);
  j["snippet"] = hit.snippet;
  return j;
}

Json hits_to_json(const std::vector<SearchHit>& hits) {
  Json arr = Json::array();
  for (const SearchHit& h : hits) arr.push_back(hit_to_json(h));
  return arr;
}

Json search_result_to_json(const std::vector<SearchHit>& hits, uint64_t took_ms, bool truncated) {
  Json j = Json::object();
  j["hits"] = hits_to_json(hits);
  j["took_ms"] = took_ms;
  j["truncated"] = truncated;
  return j;
}

}  // namespace korvane::app
