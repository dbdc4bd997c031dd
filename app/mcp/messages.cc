// JSON-RPC message handling of the stdio server: the handshake with its instructions, ping,
// tools/list, tools/call with its usage line, and -32601 for everything else.
#include <sys/stat.h>

#include <algorithm>

#include "app/cli.h"
#include "app/mcp/json_size.h"
#include "app/mcp/server.h"
#include "app/mcp/tool_table.h"

namespace korvane::mcp {
namespace {

// Whole milliseconds on the steady clock, truncated by duration_cast, so a call shorter than 1 ms
// logs 0.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
}

// Sums the byte lengths of the string "text" fields of the object items in result["content"]; any
// other shape adds nothing. For example, items with texts of 10 and 5 bytes plus one item without
// text give 15. This is the size logged for a successful call.
uint64_t content_bytes(const Json& result) {
  uint64_t n = 0;
  if (!result.is_object()) return 0;
  auto it = result.find("content");
  if (it == result.end() || !it->is_array()) return 0;
  for (const Json& item : *it) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t != item.end() && t->is_string()) n += t->get_ref<const std::string&>().size();
  }
  return n;
}

}  // namespace

// Held under the shared engine lock so that the stats and current repo are read from one engine.
// Repo names are sorted, and only the first 80 are listed; 95 repos, for example, list 80 and then
// say 15 more.
std::string McpServer::instructions() {
  std::shared_lock<std::shared_mutex> lock(engine_mu_);
  const std::optional<std::string> cur = current();
  EngineStats stats = engine_->stats();
  std::vector<std::string> names = stats.repos;
  std::sort(names.begin(), names.end());
  std::string listed;
  for (size_t i = 0; i < names.size() && i < 80; ++i) {
    if (i > 0) listed += ", ";
    listed += names[i];
  }
  std::string tail;
  if (names.size() > 80) {
    tail = " \xE2\x80\xA6 and " + std::to_string(names.size() - 80) + " more (see index_stats)";
  }
  std::string here;
  // The sentence about the current repo appears only when current() has a value.
  if (cur) {
    here = " You are in repo \"" + *cur +
           "\": its hits come first (pass repo: to look elsewhere) and its working tree "
           "\xE2\x80\x94 uncommitted and untracked edits included \xE2\x80\x94 is re-indexed "
           "automatically before each call, so never call refresh_index for it.";
  }
  return "korvane is a pre-built index of " + std::to_string(names.size()) + " repo(s), " +
         std::to_string(stats.doc_count) +
         " files: lexical + symbols + call graph + semantic search over source and every other "
         "text file (docs, configs, scripts, SQL, markup). Indexed repos: " +
         listed + tail + ". Paths are repo-relative." + here +
         "\nPREFER these tools over grep/rg/Glob/find/Read/cat/sed for anything in an indexed "
         "repo: code_search (\"hybrid\" for questions, \"lexical\" for identifiers/regex) or "
         "code_grep instead of grep; find_symbol/who_calls for definitions and call sites; "
         "list_files instead of Glob; file_outline then read_span instead of reading whole files; "
         "impact_of_symbol BEFORE changing a function/type, impact_of_diff AFTER editing. recall "
         "searches past conversation (this and other sessions) instead of re-deriving it."
         "\nOther repos reflect their last sync/refresh: call refresh_index {repo} for them when "
         "results look stale. Local tools only for repos not listed above.";
}

// Stats the executable recorded in exe_stamp_ at most once per 60 s, with the timestamp kept under
// clocks_mu_ because requests may race here. On a size or mtime mismatch it sets
// newer_binary_noted_, which stops all later checks, and appends the note to the first text item
// of this result.
void McpServer::newer_binary_check(Json& result) {
  if (!exe_stamp_ || newer_binary_noted_) return;
  {
    std::lock_guard<std::mutex> lock(clocks_mu_);
    const auto now = jobs_->clock.now();
    if (!interval_elapsed(exe_checked_, now, std::chrono::seconds(60))) return;
    exe_checked_ = now;
  }
  struct stat st;
  if (::stat(exe_stamp_->path.c_str(), &st) != 0) return;
  std::optional<std::pair<int64_t, uint32_t>> mtime;
  // An out-of-range nanosecond field leaves mtime empty, so it matches only a recorded stamp whose
  // mtime is also empty.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    mtime = std::pair<int64_t, uint32_t>{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
  }
  if (uint64_t(st.st_size) == exe_stamp_->size && mtime == exe_stamp_->mtime) return;
  newer_binary_noted_ = true;
  if (!result.is_object()) return;
  auto it = result.find("content");
  if (it == result.end() || !it->is_array() || it->empty()) return;
  Json& first = (*it)[0];
  if (!first.is_object() || !first.contains("text") || !first["text"].is_string()) return;
  first["text"] = first["text"].get<std::string>() +
                  "\n\n[korvane: a newer korvane binary was installed since this session's server "
                  "started; restart the session to use it]";
}

// Returns nullopt for any message without "id": the reply lambdas drop both results and errors. An
// id that is present but JSON null still gets a reply. A non-object message has an empty method
// and falls through to method-not-found.
std::optional<Json> McpServer::handle_one(const Json& message) {
  std::optional<Json> id;
  std::string method;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
    if (auto it = message.find("method"); it != message.end() && it->is_string()) {
      method = it->get<std::string>();
    }
  }
  auto reply = [&](Json result) -> std::optional<Json> {
    if (!id) return std::nullopt;
    return result_response(*id, std::move(result));
  };
  auto reply_error = [&](int64_t code, std::string text) -> std::optional<Json> {
    if (!id) return std::nullopt;
    return error_response(*id, code, std::move(text));
  };

  if (method == "initialize") {
    Json result{{"protocolVersion", "2024-11-05"},
                {"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", "korvane"}, {"version", std::string(app::kVersion)}}},
                {"instructions", instructions()}};
    return reply(std::move(result));
  }
  // Never answered, even if it carries an id.
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "ping") return reply(Json::object());
  if (method == "tools/list") return reply(tools_list());
  if (method != "tools/call") return reply_error(kMethodNotFound, "method not found: " + method);

  // A non-object message has already returned with method-not-found, so message is an object here.
  const Json params = message.contains("params") ? message["params"] : Json::object();
  const auto start = std::chrono::steady_clock::now();
  std::string tool = "?";
  if (params.is_object() && params.contains("name") && params["name"].is_string()) {
    tool = params["name"].get<std::string>();
  }
  // The newer-binary note is appended before the size check, so it counts toward kMaxReplyBytes.
  ToolResult<ToolAnswer> answer = call_tool(params);
  if (answer.ok()) {
    newer_binary_check(answer->content);
    const size_t size = dumped_json_size(answer->content);
    // An oversized result is turned into an internal error, and it is logged and answered as a
    // failure.
    if (size > kMaxReplyBytes) {
      answer = internal_error("result too large (" + std::to_string(size) +
                              " bytes); narrow the request");
    }
  }
  if (!answer.ok()) {
    const ToolError& e = answer.error();
    // A failure logs the error message's length as its size, with no builtin value.
    log_usage(tool, elapsed_ms(start), e.message.size(), std::nullopt, false);
    return reply_error(e.code, e.message);
  }
  const uint64_t bytes = content_bytes(answer->content);
  log_usage(tool, elapsed_ms(start), bytes, answer->builtin, true);
  return reply(std::move(answer->content));
}

}  // namespace korvane::mcp
