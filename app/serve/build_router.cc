// The route table: which method and path reach which handler, with the body rules of each.
#include <algorithm>
#include <filesystem>

#include "app/serve/routes.h"

namespace korvane::serve {

HttpResponse health() { return json_reply(200, Json{{"ok", true}}); }

void name_files_in_data_folder(HttpResponse& reply, const std::string& data_dir) {
  if (reply.status < 400 || reply.content_type != "application/json" || data_dir.empty()) return;
  std::optional<Json> body = parse_json(reply.body);
  if (!body || !body->is_object() || !body->contains("error") || !(*body)["error"].is_string()) {
    return;
  }
  std::string text = (*body)["error"].get<std::string>();
  // The folder as the server was given it, and as the file system names it.
  std::vector<std::string> prefixes;
  std::error_code ec;
  for (std::string p : {data_dir, std::filesystem::weakly_canonical(data_dir, ec).string()}) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.empty() && p != "/") prefixes.push_back(p + "/");
  }
  // The longer first, so that one that contains the other is taken whole.
  std::sort(prefixes.begin(), prefixes.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  bool changed = false;
  for (const std::string& prefix : prefixes) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
      changed = true;
    }
  }
  if (!changed) return;
  (*body)["error"] = std::move(text);
  reply.body = dump_json(*body);
}

HttpResponse forbidden_reply() {
  Refusal r = forbidden();
  return HttpResponse{r.status, "application/json", {}, r.body};
}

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
    return [state, handler](HttpRequest& req) {
      HttpResponse reply = handler(state, req);
      name_files_in_data_folder(reply, *state.data_dir);
      return reply;
    };
  };
  RouteOptions body;
  body.reads_body = true;
  RouteOptions json_body = body;
  json_body.json_body = true;
  RouteOptions diff_body = json_body;
  diff_body.blocking = true;  // an impact analysis of a whole diff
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
  router.add("POST", "/impact/diff", bind(impact_diff), diff_body);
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
