// The route handlers of the HTTP server and the router that binds them to methods and paths.
// Every handler takes the shared state and the request (with the caller's team user and allow
// list from authentication) and returns the reply; none throws on bad input.
#pragma once

#include <chrono>
#include <optional>

#include "app/serve/app_state.h"
#include "app/serve/http_message.h"
#include "app/serve/router.h"
#include "query/impact.h"
#include "types/json.h"

namespace korvane::serve {

// Limits on what a request may ask for.
inline constexpr uint64_t kMaxLimit = 1000;     // /search "limit"
inline constexpr uint64_t kMaxDepth = 100;      // impact "depth"
inline constexpr uint64_t kMaxSites = 10000;    // impact "max_sites"
inline constexpr size_t kMaxImpactNames = 100;  // impact names
inline constexpr size_t kMaxBatch = 100;        // messages in one MCP batch
inline constexpr size_t kWorktreeBodyLimit = size_t(32) << 20;
// Characters of a chunk an embedding run reads at most (the command line's default).
inline constexpr size_t kEmbedMaxChars = 1200;
// Age from which the worktree route rebuilds its remote map on a miss.
inline constexpr std::chrono::seconds kRemoteMapMaxAge{30};
// Rows of /symbol and /calls.
inline constexpr size_t kLookupRows = 50;

// The route table with its layers: authentication from the state, then the 17 method routes.
Router build_router(AppState state);

// `reply` with every mention of the data folder in its error texts made relative to it:
// "shards/x.vrsk", not the server's own absolute path. The error texts are {"error": text} (any
// refusal or failure), and in MCP replies (one or a batch) a JSON-RPC error's message and the
// text of a tool result that reports a failure. Other texts are left as they are.
void name_files_in_data_folder(HttpResponse& reply, const std::string& data_dir);

HttpResponse health();
// 403 {"error":"forbidden"}: a repository or a route the caller may not see.
HttpResponse forbidden_reply();
HttpResponse mcp_not_allowed();

HttpResponse stats(const AppState& state, const HttpRequest& req);
HttpResponse reload(const AppState& state, const HttpRequest& req);
HttpResponse admin_embed(const AppState& state, const HttpRequest& req);
HttpResponse embcas_stats(const AppState& state, const HttpRequest& req);

HttpResponse search(const AppState& state, const HttpRequest& req);

HttpResponse symbol(const AppState& state, const HttpRequest& req);
HttpResponse calls(const AppState& state, const HttpRequest& req);
HttpResponse outline(const AppState& state, const HttpRequest& req);
HttpResponse span(const AppState& state, const HttpRequest& req);

HttpResponse impact_symbol(const AppState& state, const HttpRequest& req);
HttpResponse impact_diff(const AppState& state, const HttpRequest& req);
// Keeps, in each list of the report, only the entries of repositories `allow` admits; nothing
// changes without an allow list.
void filter_report(const AllowList& allow, query::ImpactReport& report);

HttpResponse mcp_post(const AppState& state, const HttpRequest& req);
// The reply to one JSON-RPC message over HTTP; nothing for notifications and non-messages.
std::optional<Json> handle_remote(const Json& message, const query::Engine& engine,
                                  const embed::Embedder* embedder, const embed::Reranker* reranker);

HttpResponse team_worktree(const AppState& state, const HttpRequest& req);
HttpResponse team_overlays(const AppState& state, const HttpRequest& req);

}  // namespace korvane::serve
