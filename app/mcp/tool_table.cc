/*
 * Builds the tool catalogue the MCP server offers as JSON. Small helpers make the schema fragment
 * of one string, integer, boolean or enum parameter, and `tool` wraps a name, a description, those
 * fragments and a required list into one entry with an object `inputSchema`. tools_list pushes
 * thirteen such entries in a fixed order under a "tools" key, building them again on every call.
 * remote_tools takes such an array and drops four tools by name, passing every other element
 * through untouched.
 */
#include "app/mcp/tool_table.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace korvane::mcp {
namespace {

Json str(const char* description) { return Json{{"type", "string"}, {"description", description}}; }
// Every integer parameter declares a minimum of 1, so a call that satisfies the schema never sends
// 0 or a negative count for limit, lines, k, depth, max_sites or start.
Json integer(const char* description) {
  return Json{{"type", "integer"}, {"minimum", 1}, {"description", description}};
}
Json boolean(const char* description) {
  return Json{{"type", "boolean"}, {"description", description}};
}
// The enum keeps the values in the order given. A null description leaves the "description" key
// out altogether; code_search's mode is built that way and is explained only in its tool's text.
Json choice(std::initializer_list<const char*> values, const char* description) {
  Json out{{"type", "string"}, {"enum", Json::array()}};
  for (const char* v : values) out["enum"].push_back(v);
  if (description != nullptr) out["description"] = description;
  return out;
}

// Each property becomes a key of the `properties` object, and the required names are copied in
// order. A tool with no parameters still gets an empty `properties` object and an empty `required`
// array; for index_stats both are empty.
Json tool(const char* name, const char* description,
          std::initializer_list<std::pair<const char*, Json>> properties,
          std::initializer_list<const char*> required) {
  Json props = Json::object();
  // A repeated key keeps the last schema given, since the assignment overwrites the earlier one.
  for (const auto& [key, schema] : properties) props[key] = schema;
  Json req = Json::array();
  for (const char* r : required) req.push_back(r);
  Json schema{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}};
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// Defaults such as "default 50" live only in the description strings: no schema carries a
// "default" key, so whatever runs a tool must apply the default itself when the argument is
// absent.
Json tools_list() {
  Json tools = Json::array();
  // Only `query` is required. mode falls back to lexical per the text, and rerank and fusion are
  // described as mattering only in hybrid mode, though the schema does not enforce that.
  tools.push_back(tool(
      "code_search",
      "USE THIS INSTEAD OF grep/rg: ranked search over every indexed repo. mode lexical "
      "(default): exact identifiers, \"phrases\", /regex/, repo:/lang:/path: filters. mode hybrid: "
      "natural-language questions (exact + BM25 + semantic; use when unsure of the identifier). "
      "mode semantic: concepts only. mode bm25: ranked words over the embedded chunks. Hits are "
      "`repo:path` + `line: snippet`; follow up with read_span. lines=N (lexical) lists up to N "
      "matching lines per file like `grep -n`.",
      {{"query", str("search query")},
       {"limit", integer("max results (default 50)")},
       {"lines", integer("lexical: matching lines per file (default 1, max 100)")},
       {"mode", choice({"lexical", "semantic", "hybrid", "bm25"}, nullptr)},
       {"rerank", boolean("hybrid only (default false); needs a configured rerank endpoint, "
                          "otherwise no effect")},
       {"fusion", choice({"rrf", "combmnz"}, "hybrid only (default rrf)")}},
      {"query"}));
  // This tool takes its result count as `k`, not `limit` as the other search tools do.
  tools.push_back(tool(
      "semantic_search",
      "Pure vector search over code chunks for natural-language concept queries "
      "when the identifier is unknown. For identifiers or regex use code_search.",
      {{"query", str("natural-language query")}, {"k", integer("nearest chunks (default 10)")}},
      {"query"}));
  // head_limit and lines are both declared as names for one setting; the schema does not say which
  // wins when both are given.
  tools.push_back(tool(
      "code_grep",
      "`grep -n` over every indexed repo instead of grep/rg: up to `lines` matching lines per "
      "file (default 20), files ranked. Regex; append ` repo:X path:Y` filters to the pattern to "
      "narrow.",
      {{"pattern", str("regex (may end with repo:/path:/lang: filters)")},
       {"repo", str("only this repo (optional; same as a repo: filter)")},
       {"path", str("only paths containing this (optional; same as a path: filter)")},
       {"head_limit", integer("alias of lines (Grep's name for it)")},
       {"limit", integer("max results (default 50)")},
       {"lines", integer("matching lines per file (default 20, max 100)")}},
      {"pattern"}));
  // The required list is empty, so a call may omit `pattern`, which the text says lists every
  // file.
  tools.push_back(
      tool("list_files",
           "USE THIS INSTEAD OF Glob/find/ls: indexed paths matching a glob (`**/*.rs`, "
           "`src/**/handler*`) or a substring, optionally in one repo; folded per directory.",
           {{"pattern", str("glob (* ? **) or substring, case-insensitive; omitted = every file")},
            {"repo", str("only this repo (optional)")},
            {"limit", integer("max paths (default 200)")}},
           {}));
  tools.push_back(
      tool("find_symbol",
           "Where a function/method/class/struct/trait/enum is DEFINED (exact name, substring "
           "fallback), instead of grepping for `fn name` / `def name` / `class name`. Rows read "
           "`start-end: signature`; read_span with that start returns the definition. Your repo "
           "first; a common name lists your repo and counts the others (pass repo: to list one).",
           {{"name", str("symbol name")}, {"repo", str("only this repo (substring)")}}, {"name"}));
  tools.push_back(tool(
      "who_calls",
      "Call sites of a function/method (name-based call graph; qualifiers that cannot be a repo "
      "definition, such as `std::mem::swap`, are left out), instead of grepping for `name(`. "
      "Transitive blast radius: impact_of_symbol.",
      {{"name", str("callee name")}, {"repo", str("only this repo (substring)")}}, {"name"}));
  tools.push_back(tool("index_stats",
                       "What is indexed and how fresh: repos grouped by sync date (folders that "
                       "differ from root/name spelled out), file/shard counts, last week's usage.",
                       {}, {}));
  // brief is the one boolean built inline, with no description; its meaning is given in the tool's
  // own text. `query` stays required, so the "latest here" form must send an empty string rather
  // than leave the key out.
  tools.push_back(tool(
      "recall",
      "Search past conversation and command output: every Claude Code session on this machine "
      "(this one included, minutes old) is indexed: requests, answers, tool calls, the first lines "
      "of results, compaction summaries; so is every long command output kept by `korvane run` "
      "(builds, tests, scripts). USE THIS INSTEAD OF re-deriving or asking again: earlier "
      "decisions, findings, commands that worked, what a build said, what another session did "
      "here; especially after a context compaction. Hits are `sessions:<project>/<session>.md` or "
      "`runs:<repo>/<log>` + `line: text`; a lone hit comes with its exchange, else read_span for "
      "it. brief:true: whole session summaries instead (asks, files, commits, outcome); query \"\" "
      "= latest here.",
      {{"query", str("what to look for (natural language or exact words)")},
       {"limit", integer("max hits (default 8; brief 2)")},
       {"brief", Json{{"type", "boolean"}}},
       {"all_projects", boolean("every project's sessions (default: this project first)")}},
      {"query"}));
  // No argument is required: an empty call refreshes all repos, with embedding and working-tree
  // indexing on by default per the text.
  tools.push_back(tool(
      "refresh_index",
      "Delta re-index a repo (or all) from its WORKING TREE (uncommitted edits and new files "
      "included), embed what changed, reload. Your own repo refreshes itself; call this for other "
      "repos or when results look stale.",
      {{"repo", str("only this repo (optional; default all)")},
       {"embed", boolean("also embed changed repos (default true)")},
       {"worktree", boolean("index the working tree (default true); false = committed HEAD only")}},
      {}));
  // names is the only array parameter, written out by hand because the helpers cover scalar types
  // only.
  tools.push_back(tool(
      "impact_of_symbol",
      "Blast radius of changing symbols: reverse call graph across ALL repos (depth 1 = direct "
      "callers, 2 = their callers). Definitions, then call sites per file with the enclosing "
      "caller. Use BEFORE editing a function/method/type.",
      {{"names", Json{{"type", "array"},
                      {"items", Json{{"type", "string"}}},
                      {"description", "symbol names to start from"}}},
       {"depth", integer("reverse-call hops (default 2)")},
       {"max_sites", integer("stop after this many call sites (default 500)")}},
      {"names"}));
  // Only `repo` is required; when `diff` is absent the text says the working tree is diffed
  // against `base`, which defaults to HEAD.
  tools.push_back(tool(
      "impact_of_diff",
      "Impact of a change: maps a unified diff to the definitions it touches, walks their callers "
      "across all repos, lists importers of the changed files. Pass `diff`, or omit it to diff the "
      "repo's working tree against `base` (HEAD). Use AFTER editing to find what to update in "
      "other files: call sites inside the changed files are left out (their callers are still "
      "followed).",
      {{"repo", str("registered repo name")},
       {"diff", str("unified diff text (optional: omit to diff the working tree)")},
       {"base", str("git ref to diff against (default HEAD)")},
       {"depth", integer("reverse-call hops (default 2)")},
       {"max_sites", integer("stop after this many call sites (default 500)")}},
      {"repo"}));
  tools.push_back(
      tool("file_outline",
           "USE THIS BEFORE READING A FILE: every definition with kind, scope and "
           "start-end lines in a few hundred tokens; then read_span only the lines you "
           "need.",
           {{"repo", str("registered repo name")}, {"path", str("repo-relative file path")}},
           {"repo", "path"}));
  // Both `start` and `end` are optional. Leaving out `end` is how a call asks for the whole
  // definition containing `start`.
  tools.push_back(tool(
      "read_span",
      "USE THIS INSTEAD OF reading a whole file: lines [start, end] (max 400) from the index. "
      "Without `end`: the whole definition containing `start`, else 60 lines. Rows are "
      "`N<TAB>text`; N appears on the first, the last and every 5th line (other rows start with "
      "the tab), count from the nearest one.",
      {{"repo", str("registered repo name")},
       {"path", str("repo-relative file path")},
       {"start", integer("first line (1-based; default 1)")},
       {"end", integer("last line inclusive (default: end of the definition at start, else "
                       "start+59)")}},
      {"repo", "path"}));
  return Json{{"tools", std::move(tools)}};
}

// Input that is not an array gives an empty array. An element is dropped only when it is an object
// whose "name" is a string equal to one of four names; anything else, including non-objects, is
// copied as is. For example, [{"name":"recall"},{"name":"read_span"},5] gives
// [{"name":"read_span"},5].
Json remote_tools(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const Json& t : tools) {
    if (t.is_object()) {
      auto it = t.find("name");
      if (it != t.end() && it->is_string()) {
        const std::string& n = it->get_ref<const std::string&>();
        // The comparison is exact and case-sensitive, so "Recall" would pass through.
        if (n == "recall" || n == "index_stats" || n == "refresh_index" || n == "impact_of_diff") {
          continue;
        }
      }
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace korvane::mcp
