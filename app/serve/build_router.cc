// The route table: which method and path reach which handler, with the body rules of each.
#include <algorithm>
#include <filesystem>

#include "app/serve/routes.h"

namespace korvane::serve {

HttpResponse health() { return json_reply(200, Json{{"ok", true}}); }

namespace {

// The data folder as the server was given it and as the file system names it, each with a
// trailing '/', the longer first so that one that contains the other is taken whole.
std::vector<std::string> data_folder_prefixes(const std::string& data_dir) {
  std::vector<std::string> prefixes;
  std::error_code ec;
  for (std::string p : {data_dir, std::filesystem::weakly_canonical(data_dir, ec).string()}) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.empty() && p != "/") prefixes.push_back(p + "/");
  }
  std::sort(prefixes.begin(), prefixes.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return prefixes;
}

// Removes every prefix from `value` when it is a string; true when it changed.
bool strip_prefixes(Json& value, const std::vector<std::string>& prefixes) {
  if (!value.is_string()) return false;
  std::string text = value.get<std::string>();
  bool changed = false;
  for (const std::string& prefix : prefixes) {
    // A mend the text suggests names the folder as a command's option: the server's own
    // folder is no caller's business, and the command runs on the server anyway.
    const std::string option = " --data-dir " + prefix.substr(0, prefix.size() - 1);
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at)) {
      text.erase(at, option.size());
      changed = true;
    }
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
      changed = true;
    }
  }
  if (changed) value = std::move(text);
  return changed;
}

// The error texts of one reply object: {"error": text}, a JSON-RPC error's message, and the text
// of a tool result that reports a failure.
bool strip_error_texts(Json& reply, const std::vector<std::string>& prefixes) {
  if (!reply.is_object()) return false;
  bool changed = false;
  if (auto e = reply.find("error"); e != reply.end()) {
    changed |= strip_prefixes(*e, prefixes);
    if (e->is_object()) {
      if (auto m = e->find("message"); m != e->end()) changed |= strip_prefixes(*m, prefixes);
    }
  }
  if (auto r = reply.find("result"); r != reply.end() && r->is_object()) {
    auto failed = r->find("isError");
    auto content = r->find("content");
    if (failed != r->end() && failed->is_boolean() && failed->get<bool>() && content != r->end() &&
        content->is_array()) {
      for (Json& part : *content) {
        if (!part.is_object()) continue;
        if (auto t = part.find("text"); t != part.end()) changed |= strip_prefixes(*t, prefixes);
      }
    }
  }
  return changed;
}

}  // namespace

void name_files_in_data_folder(HttpResponse& reply, const std::string& data_dir) {
  if (reply.content_type != "application/json" || data_dir.empty()) return;
  // Cheap test first: most replies name no file of the data folder.
  const std::vector<std::string> prefixes = data_folder_prefixes(data_dir);
  bool mentioned = false;
  for (const std::string& p : prefixes) mentioned |= reply.body.find(p) != std::string::npos;
  if (!mentioned) return;
  std::optional<Json> body = parse_json(reply.body);
  if (!body) return;
  bool changed = false;
  if (body->is_array()) {
    for (Json& one : *body) changed |= strip_error_texts(one, prefixes);
  } else {
    changed = strip_error_texts(*body, prefixes);
  }
  if (changed) reply.body = dump_json(*body);
}

HttpResponse forbidden_reply() {
  Refusal r = forbidden();
  return HttpResponse{r.status, "application/json", {}, r.body};
}

HttpResponse mcp_not_allowed() {
  HttpResponse r = error_reply(405, "method not allowed: POST /mcp only");
  r.headers.emplace_back("Allow", "POST");
  return r;
}

Router build_router(AppState state) {
  Router router;
  std::shared_ptr<const AuthState> auth = state.auth;
  router.authenticate = [auth](const RequestHead& head, bool may_block) {
    return auth_middleware(*auth, head, may_block);
  };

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

  RouteOptions at_once;
  at_once.per_caller_bound = false;

  router.add(
      "GET", "/health", [](HttpRequest&) { return health(); }, at_once);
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
  router.add(
      "GET", "/mcp", [](HttpRequest&) { return mcp_not_allowed(); }, at_once);
  router.add(
      "DELETE", "/mcp", [](HttpRequest&) { return mcp_not_allowed(); }, at_once);
  return router;
}

}  // namespace korvane::serve
