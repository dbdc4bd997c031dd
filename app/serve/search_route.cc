// GET /search: the query string checked in a fixed order, the caller's view, the mode's search,
// and the hits of the repositories the caller may see.
#include <algorithm>

#include "app/hit_json.h"
#include "app/serve/engine_view.h"
#include "app/serve/form_params.h"
#include "app/serve/routes.h"
#include "query/query.h"

namespace korvane::serve {

namespace {

// Drops the hits of repositories the caller may not see (a second guard: a restricted view
// already hides them); the rest keep their order.
template <typename Hit, typename HitOf>
void keep_allowed(std::vector<Hit>& hits, const AllowList& allow, HitOf hit_of) {
  if (!allow) return;
  std::erase_if(hits, [&](const Hit& h) { return !repo_allowed(*allow, hit_of(h).repo); });
}

HttpResponse lexical_search(const query::Engine& engine, const std::string& q, size_t limit,
                            const AllowList& allow) {
  auto parsed = query::parse(q);
  if (!parsed.ok()) return bad_request(parsed.error().message());
  query::SearchResult result =
      engine.search_with_cap_lines(*parsed, limit, query::kDefaultMaxDocs, /*cap_lines=*/1);
  // A damaged document may have held hits: say so rather than answer without it.
  if (result.unreadable) return internal_error("search failed: " + result.unreadable->to_string());
  keep_allowed(result.hits, allow, [](const SearchHit& h) -> const SearchHit& { return h; });
  return json_reply(200, app::search_result_to_json(result));
}

}  // namespace

HttpResponse search(const AppState& state, const HttpRequest& req) {
  auto params = FormParams::parse(req.query, {"q", "mode", "limit", "rerank", "fusion"});
  if (!params.ok()) return bad_request(params.error().message());
  auto limit_param = params->u64("limit");
  if (!limit_param.ok()) return bad_request(limit_param.error().message());

  std::optional<std::string> q = params->text("q");
  if (!q) return bad_request("missing query parameter 'q'");
  if (Status s = query::check_query_length(*q); !s.ok()) return bad_request(s.error().message());
  // A pattern that does not compile is the caller's fault in every mode, as in the lexical one.
  if (Status s = query::check_patterns(*q); !s.ok()) return bad_request(s.error().message());
  query::SearchMode mode = query::SearchMode::kLexical;
  // The BM25 leg alone, as `search --mode bm25` runs it; it counts as a mode other than hybrid.
  bool bm25 = false;
  if (auto m = params->text("mode")) {
    if (*m == "bm25") {
      bm25 = true;
      mode = query::SearchMode::kSemantic;
    } else if (auto parsed = query::parse_search_mode(*m); parsed.ok()) {
      mode = *parsed;
    } else {
      return bad_request("invalid mode '" + *m + "' (expected lexical|semantic|hybrid|bm25)");
    }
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

  // The view already hides what the caller may not see, so the engine's cut, "truncated" and
  // the hits agree with the caller's repositories.
  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return internal_error(v.error().message());
  if (mode == query::SearchMode::kLexical) return lexical_search(**v, *q, limit, req.allow);

  // The embedder handle is copied under the slot's lock, which is released before the search.
  const embed::EmbedderPtr embedder = state.embedder->get();
  // A damaged document or list that a leg met was left out of its hits: say so instead.
  auto damaged = [&](std::string_view failed) -> std::optional<HttpResponse> {
    std::optional<Error> damage = (*v)->shards().lookup_damage();
    if (!damage) return std::nullopt;
    return internal_error(std::string(failed) + damage->to_string());
  };
  if (mode == query::SearchMode::kSemantic) {
    const std::string failed = bm25 ? "bm25 search failed: " : "semantic search failed: ";
    auto hits = bm25 ? (*v)->search_bm25_in(*q, limit, embedder->model_id(), std::nullopt)
                     : (*v)->search_semantic_in(*q, limit, *embedder, std::nullopt);
    if (!hits.ok()) return internal_error(failed + hits.error().message());
    if (auto reply = damaged(failed)) return std::move(*reply);
    keep_allowed(*hits, req.allow, [](const SearchHit& h) -> const SearchHit& { return h; });
    return json_reply(200, Json{{"hits", app::hits_to_json(*hits)}});
  }
  auto hits = rerank ? (*v)->search_hybrid_fused_reranked(*q, limit, *embedder, *state.reranker,
                                                          fusion, std::nullopt)
                     : (*v)->search_hybrid_in(*q, limit, *embedder, fusion, std::nullopt);
  const std::string failed = rerank ? "hybrid rerank failed: " : "hybrid search failed: ";
  if (!hits.ok()) return internal_error(failed + hits.error().message());
  if (auto reply = damaged(failed)) return std::move(*reply);
  keep_allowed(*hits, req.allow,
               [](const query::HybridHit& h) -> const SearchHit& { return h.hit; });
  return json_reply(200, Json{{"hits", app::hybrid_hits_to_json(*hits)}});
}

}  // namespace korvane::serve
