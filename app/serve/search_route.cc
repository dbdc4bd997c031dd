// GET /search: the query string checked in a fixed order, the caller's view, the mode's search,
// and the hits of the repositories the caller may see.
#include <algorithm>

#include "app/hit_json.h"
#include "app/serve/engine_view.h"
#include "app/serve/form_params.h"
#include "app/serve/routes.h"
#include "query/query.h"

namespace korvane::serve {

HttpResponse search(const AppState& state, const HttpRequest& req) {
  auto params = FormParams::parse(req.query, {"q", "mode", "limit", "rerank", "fusion"});
  if (!params.ok()) return text_reply(400, params.error().message());
  auto limit_param = params->u64("limit");
  if (!limit_param.ok()) return text_reply(400, limit_param.error().message());

  std::optional<std::string> q = params->text("q");
  if (!q) return bad_request("missing query parameter 'q'");
  query::SearchMode mode = query::SearchMode::kLexical;
  if (auto m = params->text("mode")) {
    auto parsed = query::parse_search_mode(*m);
    if (!parsed.ok()) return bad_request(parsed.error().message());
    mode = *parsed;
  }
  bool rerank = false;
  if (auto r = params->text("rerank")) {
    if (*r == "1" || *r == "true") {
      rerank = true;
    } else if (*r != "0" && *r != "false") {
      return bad_request("invalid rerank value '" + *r + "' (expected 0|1)");
    }
  }
  if (rerank && mode != query::SearchMode::kHybrid) {
    return bad_request("rerank=1 requires mode=hybrid");
  }
  query::FusionAlgo fusion = query::FusionAlgo::kRrf;
  if (auto f = params->text("fusion")) {
    auto parsed = query::parse_fusion_algo(*f);
    if (!parsed.ok()) return bad_request(parsed.error().message());
    fusion = *parsed;
  }
  if (fusion == query::FusionAlgo::kCombMnz && mode != query::SearchMode::kHybrid) {
    return bad_request("fusion requires mode=hybrid");
  }
  const size_t limit = size_t(std::min<uint64_t>(limit_param->value_or(50), kMaxLimit));

  if (mode != query::SearchMode::kLexical) {
    return error_reply(501, "search mode '" + std::string(query::search_mode_name(mode)) +
                                "' is not available yet in this build");
  }
  // The view already hides what the caller may not see, so the engine's cut, "truncated" and
  // the hits agree with the caller's repositories.
  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return internal_error(v.error().message());
  auto parsed = query::parse(*q);
  if (!parsed.ok()) return bad_request(parsed.error().message());
  query::SearchResult result =
      (*v)->search_with_cap_lines(*parsed, limit, query::kDefaultMaxDocs, /*cap_lines=*/1);
  // A damaged document may have held hits: say so rather than answer without it.
  if (result.unreadable) return internal_error("search failed: " + result.unreadable->to_string());
  if (req.allow) {
    std::erase_if(result.hits,
                  [&](const SearchHit& h) { return !repo_allowed(*req.allow, h.repo); });
  }
  return json_reply(200, app::search_result_to_json(result));
}

}  // namespace korvane::serve
