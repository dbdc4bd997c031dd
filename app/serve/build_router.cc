// The route table: which method and path reach which handler, with the body rules of each.
#include "app/serve/routes.h"

namespace korvane::serve {

HttpResponse health() { return json_reply(200, Json{{"ok", true}}); }

HttpResponse mcp_not_allowed() {
  HttpResponse r = empty_reply(405);
  r.headers.emplace_back("Allow", "POST");
  return r;
}

Router build_router(AppState state) {
  Router router;
  std::shared_ptr<const AuthState> auth = state.auth;
  router.authenticate = [auth](const RequestHead& head) { return auth_middleware(*auth, head); };
  router.authenticate_blocks = needs_blocking(auth->config);

  auto bind = [state](HttpResponse (*handler)(const AppState&, const HttpRequest&)) -> Handler {
    return [state, handler](HttpRequest& req) { return handler(state, req); };
  };
  RouteOptions body;
  body.reads_body = true;
  RouteOptions json_body = body;
  json_body.json_body = true;
  RouteOptions worktree = body;
  worktree.body_limit = kWorktreeBodyLimit;
  worktree.blocking = true;  // git and shard writing
  RouteOptions embed_run;
  embed_run.blocking = true;  // a whole embedding run
  RouteOptions opens_index;
  opens_index.blocking = true;  // opens every shard of the data directory

  router.add("GET", "/health", [](HttpRequest&) { return health(); });
  router.add("GET", "/stats", bind(stats), opens_index);
  router.add("GET", "/search", bind(search));
  router.add("GET", "/symbol/{name}", bind(symbol));
  router.add("GET", "/calls/{name}", bind(calls));
  router.add("GET", "/impact/symbol", bind(impact_symbol));
  router.add("POST", "/impact/diff", bind(impact_diff), json_body);
  router.add("GET", "/outline", bind(outline));
  router.add("GET", "/span", bind(span));
  router.add("POST", "/admin/reload", bind(reload), opens_index);
  router.add("POST", "/admin/embed", bind(admin_embed), embed_run);
  router.add("GET", "/embcas/stats", bind(embcas_stats));
  router.add("POST", "/team/worktree", bind(team_worktree), worktree);
  router.add("GET", "/team/overlays", bind(team_overlays));
  router.add("POST", "/mcp", bind(mcp_post), body);
  router.add("GET", "/mcp", [](HttpRequest&) { return mcp_not_allowed(); });
  router.add("DELETE", "/mcp", [](HttpRequest&) { return mcp_not_allowed(); });
  return router;
}

}  // namespace korvane::serve
