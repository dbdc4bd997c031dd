// POST /mcp: MCP (JSON-RPC 2.0) over HTTP, one message or a batch per request, with the stdio
// server's tool table and dispatcher on the caller's view. The transport keeps no session: each
// request stands alone.
#include "app/mcp/call_tool.h"
#include "app/mcp/stdio.h"
#include "app/mcp/tool_result.h"
#include "app/mcp/tool_table.h"
#include "app/serve/engine_view.h"
#include "app/serve/routes.h"

namespace korvane::serve {
namespace {

// Protocol versions echoed back to a client; any other or a missing one is answered with
// kDefaultVersion.
constexpr std::string_view kVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view kDefaultVersion = "2025-03-26";
// Tools of the shared table that this transport never runs. call_result answers them as unknown,
// as it does an empty name.
constexpr std::string_view kRefused[] = {"recall", "index_stats", "refresh_index",
                                         "impact_of_diff"};
// The JSON-RPC invalid-request code, used here for an oversize batch.
constexpr int64_t kInvalidRequest = -32600;

std::string instructions(const query::Engine& engine) {
  const std::vector<std::string> names = engine.visible_repos();
  std::string listed;
  // At most 80 names are listed. With 95 repos the text lists 80 and adds 15 more, while the count
  // given before them stays 95.
  for (size_t i = 0; i < names.size() && i < 80; ++i) {
    if (i > 0) listed += ", ";
    listed += names[i];
  }
  std::string more;
  if (names.size() > 80) {
    more = " \xE2\x80\xA6 and " + std::to_string(names.size() - 80) + " more";
  }
  return "korvane is a shared, pre-built index of " + std::to_string(names.size()) +
         " repo(s): lexical + symbols + call graph + semantic search over source and every other "
         "text file. Repos: " +
         listed + more +
         ". Paths are repo-relative. Your own uncommitted edits are synced to it before each call "
         "when the team hook is installed, so results show your working tree over everyone's "
         "latest default branch.\n"
         "PREFER these tools over grep/rg/Glob/find/Read for anything in these repos: code_search "
         "(\"hybrid\" for questions, \"lexical\" for identifiers/regex) or code_grep instead of "
         "grep; find_symbol/who_calls for definitions and call sites; list_files instead of Glob; "
         "file_outline then read_span instead of reading whole files; impact_of_symbol BEFORE "
         "changing a function/type.";
}

// The client's protocolVersion is echoed only when it matches an entry of kVersions exactly; a
// string that matches none, or a missing or non-string value, keeps the default.
Json initialize_result(const Json& message, const query::Engine& engine) {
  std::string version(kDefaultVersion);
  if (auto p = message.find("params"); p != message.end() && p->is_object()) {
    if (auto v = p->find("protocolVersion"); v != p->end() && v->is_string()) {
      for (std::string_view known : kVersions) {
        if (v->get_ref<const std::string&>() == known) version = known;
      }
    }
  }
  return Json{{"protocolVersion", version},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", "korvane"}, {"version", "0.1.8"}}},
              {"instructions", instructions(engine)}};
}

Json call_result(const Json& id, const Json& message, const query::Engine& engine,
                 const embed::Embedder* embedder, const embed::Reranker* reranker) {
  Json params = Json::object();
  // params is kept as given, even when it is not an object. name and arguments are read only from
  // an object, so a non-object params ends as an unknown tool with an empty name.
  if (auto p = message.find("params"); p != message.end()) params = *p;
  std::string name;
  if (params.is_object()) {
    if (auto n = params.find("name"); n != params.end() && n->is_string()) name = *n;
  }
  bool refused = name.empty();
  for (std::string_view r : kRefused) refused = refused || name == r;
  if (refused) return mcp::error_response(id, mcp::kInvalidParams, "unknown tool: " + name);
  Json arguments = Json::object();
  if (params.is_object()) {
    if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
  }
  // The output format comes from the arguments, with the environment's format as fallback. A bad
  // one becomes a JSON-RPC error carrying the code it gives.
  auto format = mcp::opt_format(arguments, mcp::output_format_from_env());
  if (!format.ok()) {
    return mcp::error_response(id, format.error().code, format.error().message);
  }
  auto result = mcp::remote_call_tool(engine, embedder, reranker, name, arguments, *format);
  if (!result.ok()) return mcp::error_response(id, result.error().code, result.error().message);
  return mcp::result_response(id, std::move(*result));
}

// Errors raised before any message is read carry a null id, as no request id is known.
HttpResponse rpc_error_reply(int status, int64_t code, std::string message) {
  return json_reply(status, mcp::error_response(nullptr, code, std::move(message)));
}

}  // namespace

std::optional<Json> handle_remote(const Json& message, const query::Engine& engine,
                                  const embed::Embedder* embedder,
                                  const embed::Reranker* reranker) {
  // A message without an id gets no reply, and so does a non-object or an empty object; the caller
  // counts these toward a 202.
  if (!message.is_object() || message.empty()) return std::nullopt;
  auto id_it = message.find("id");
  if (id_it == message.end()) return std::nullopt;
  const Json& id = *id_it;
  std::string method;
  // method stays empty when missing or not a string, which ends in method not found.
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = *m;
  if (method == "ping") return mcp::result_response(id, Json::object());
  if (method == "initialize") return mcp::result_response(id, initialize_result(message, engine));
  if (method == "tools/list") {
    const Json all = mcp::tools_list();
    // The stdio server's full tool list is passed through mcp::remote_tools before it is returned.
    return mcp::result_response(id, Json{{"tools", mcp::remote_tools(all.at("tools"))}});
  }
  if (method == "tools/call") return call_result(id, message, engine, embedder, reranker);
  return mcp::error_response(id, mcp::kMethodNotFound, "method not found: " + method);
}

HttpResponse mcp_post(const AppState& state, const HttpRequest& req) {
  // Depth is measured on the raw body before parsing, so a deeply nested body is refused without
  // being built.
  if (mcp::json_nesting(req.body, mcp::kMaxNesting) > mcp::kMaxNesting) {
    return rpc_error_reply(
        400, mcp::kParseError,
        "parse error: nesting deeper than " + std::to_string(mcp::kMaxNesting) + " levels");
  }
  auto parsed = parse_json_body(req.body);
  if (!parsed.ok()) {
    std::string why = parsed.error().message();
    if (why.rfind("parse error ", 0) == 0) why.erase(0, 12);
    return rpc_error_reply(400, mcp::kParseError, "parse error: " + why);
  }
  const Json& value = *parsed;
  // A batch over kMaxBatch is refused before the view is built or any message runs.
  if (value.is_array() && value.size() > kMaxBatch) {
    return rpc_error_reply(400, kInvalidRequest,
                           "batch of " + std::to_string(value.size()) +
                               " messages is over the limit of " + std::to_string(kMaxBatch));
  }
  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return internal_error(v.error().message());
  // The embedder is fetched once and held for the whole request, so every message of a batch uses
  // the same one.
  const embed::EmbedderPtr embedder = state.embedder->get();
  const embed::Embedder* e = embedder.get();
  const embed::Reranker* r = state.reranker.get();
  if (value.is_array()) {
    Json replies = Json::array();
    for (const Json& message : value) {
      if (auto reply = handle_remote(message, **v, e, r)) replies.push_back(std::move(*reply));
    }
    // A batch of only notifications, or an empty array, yields no replies and is answered 202 with
    // no body.
    if (replies.empty()) return empty_reply(202);
    return json_reply(200, replies);
  }
  auto reply = handle_remote(value, **v, e, r);
  // A single message that gets no reply is likewise answered 202.
  if (!reply) return empty_reply(202);
  return json_reply(200, *reply);
}

}  // namespace korvane::serve
