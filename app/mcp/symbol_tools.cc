// find_symbol and who_calls: definitions and call sites of a name, the current repository first.
#include <algorithm>
#include <map>
#include <tuple>

#include "app/hit_json.h"
#include "app/mcp/index_damage.h"
#include "app/mcp/mcp_text.h"
#include "app/mcp/search_helpers.h"
#include "app/mcp/tool_args.h"
#include "app/mcp/tool_arms.h"
#include "app/mcp/unknown_repo.h"
#include "query/outlines.h"
#include "query/symbol_lookup.h"

namespace korvane::mcp {
namespace {

// The most rows asked of the engine; a result of exactly this many counts as cut by the engine
// (see engine_cut), since more may have existed.
constexpr size_t kEngineRows = 400;
// The most rows one answer shows, whether trimmed by keep_first or left after folding.
constexpr size_t kAnswerRows = 50;
// With this many rows or fewer in all, nothing is folded: every row is shown, the current
// repository's first.
constexpr size_t kFoldThreshold = 12;
// Only the first this many shown rows get an end line, since each one costs an outline lookup.
constexpr size_t kEndLineRows = 20;

struct SymbolArgs {
  std::string name;
  std::optional<std::string> repo;
};

// Either failing reader returns its ToolError unchanged through the macro; "name" may also arrive
// as "symbol".
ToolResult<SymbolArgs> symbol_args(const Json& args) {
  MCP_ASSIGN_OR_RETURN(std::string name, req_str(args, "name"));
  MCP_ASSIGN_OR_RETURN(std::optional<std::string> repo, opt_repo(args));
  return SymbolArgs{std::move(name), std::move(repo)};
}

// The end of the footer of a list that was cut: these tools take no limit, so the advice is what
// their arguments can do (a repo: filter lists the rows of the repositories it names).
std::string cut_advice(const std::vector<SearchHit>& rows, bool cut,
                       const std::optional<std::string>& filter) {
  // Nothing is added when nothing was cut or no row remains to show.
  if (!cut || rows.empty()) return "";
  if (filter) return " (truncated: the first " + std::to_string(rows.size()) + " are shown)";
  return " (truncated; pass repo: to list one repo)";
}

}  // namespace

std::string focus_repo(std::vector<SearchHit>& hits, const std::optional<std::string>& current,
                       const std::optional<std::string>& filter, std::string_view label,
                       bool* cut) {
  // Trims to kAnswerRows and marks the cut; only the filtered and no-current paths call it, so
  // folding never sets `cut`.
  auto keep_first = [&](std::vector<SearchHit>& list) {
    if (list.size() <= kAnswerRows) return;
    list.resize(kAnswerRows);
    if (cut != nullptr) *cut = true;
  };
  if (cut != nullptr) *cut = false;
  // Rows of the sessions repository are dropped on every path, even when a filter would match
  // them.
  std::erase_if(hits, [](const SearchHit& h) { return h.repo == kSessionsRepo; });
  if (filter) {
    // The filter is already lower-cased by opt_repo, so this is a case-blind substring match:
    // "core" keeps "core-api" and "mycore".
    std::erase_if(hits, [&](const SearchHit& h) {
      return query::ascii_lower(h.repo).find(*filter) == std::string::npos;
    });
    keep_first(hits);
    return "";
  }
  // Without a current repository the engine's order stands and only the first 50 rows are kept.
  if (!current) {
    keep_first(hits);
    return "";
  }
  std::vector<SearchHit> mine, others;
  // One pass keeps the engine's order inside each group; `hits` holds moved-from rows until it is
  // reassigned below.
  for (SearchHit& h : hits) (h.repo == *current ? mine : others).push_back(std::move(h));
  std::vector<SearchHit> folded;
  // For example, 3 own rows and 9 others make 12: all 12 are shown, own first, and the note is
  // empty.
  if (mine.size() + others.size() <= kFoldThreshold) {
    hits = std::move(mine);
    for (SearchHit& h : others) hits.push_back(std::move(h));
    return "";
  }
  // With own rows, up to 50 of them are shown and everything else is folded: 5 own and 20 others
  // show 5 and count 20 elsewhere. With 60 own rows, the 10 past the cap are counted under the
  // current repository's name.
  if (!mine.empty()) {
    for (size_t i = kAnswerRows; i < mine.size(); ++i) folded.push_back(std::move(mine[i]));
    if (mine.size() > kAnswerRows) mine.resize(kAnswerRows);
    for (SearchHit& h : others) folded.push_back(std::move(h));
    hits = std::move(mine);
  } else {
    // With no own rows, the first 50 others are shown and the rest folded: 70 others show 50 and
    // count 20.
    for (size_t i = kAnswerRows; i < others.size(); ++i) folded.push_back(std::move(others[i]));
    if (others.size() > kAnswerRows) others.resize(kAnswerRows);
    hits = std::move(others);
  }
  if (folded.empty()) return "";
  // The map orders repositories by name, and the stable sort by falling count keeps that order
  // among ties: c 5, a 3, b 3 come out as "c 5, a 3, b 3".
  std::map<std::string, size_t> counts;
  for (const SearchHit& h : folded) ++counts[h.repo];
  std::vector<std::pair<std::string, size_t>> order(counts.begin(), counts.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string note = "\n\xE2\x80\xA6 " + std::to_string(folded.size()) + " more " +
                     std::string(label) + " elsewhere (pass repo: to list them): ";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) note += ", ";
    note += order[i].first + " " + std::to_string(order[i].second);
  }
  return note;
}

ToolResult<Json> find_symbol(const ToolCall& call) {
  MCP_ASSIGN_OR_RETURN(SymbolArgs a, symbol_args(call.arguments));
  std::vector<SearchHit> rows = query::find_symbol(call.engine, a.name, kEngineRows);
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  // grep_baseline sees the engine's full rows, before focus_repo filters, reorders and trims them.
  call.builtin = grep_baseline(rows, call.current_repo);
  const bool engine_cut = rows.size() >= kEngineRows;
  bool cut = false;
  std::string note = focus_repo(rows, call.current_repo, a.repo, "definitions", &cut);
  // unknown_repo is asked only when the filter left nothing; a known repository with no matches
  // gives an empty answer instead of an error.
  if (rows.empty() && a.repo) {
    if (std::optional<ToolError> e = unknown_repo(call.engine, *a.repo, RepoMatch::kSubstring)) {
      return std::move(*e);
    }
  }
  // The JSON answer carries only the rows: no end lines, cut advice or fold note.
  if (call.format == OutputFormat::kJson) return text_result(app::hits_to_json(rows));
  using Key = std::tuple<std::string, std::string, uint32_t>;
  std::map<Key, uint32_t> ends;
  for (size_t i = 0; i < rows.size() && i < kEndLineRows; ++i) {
    const SearchHit& h = rows[i];
    query::OutlineList items = query::outline_cached(call.engine, h.repo, h.path);
    // Files with no outline are skipped, and their rows are printed without an end line.
    if (!items) continue;
    std::optional<std::pair<uint32_t, uint32_t>> range = query::innermost_range(*items, h.line);
    if (range && range->first == h.line) ends[Key{h.repo, h.path, h.line}] = range->second;
  }
  std::string out = mcp_text::hits_with_ends(rows, true, false, "definitions",
                                             [&](const SearchHit& h) -> std::optional<uint32_t> {
                                               // Rows past kEndLineRows, or without a recorded
                                               // range, print with no end.
                                               auto it = ends.find(Key{h.repo, h.path, h.line});
                                               if (it == ends.end()) return std::nullopt;
                                               return it->second;
                                             });
  // The cut advice goes right after the list, and the fold note, which starts on its own line,
  // goes after it.
  return plain_result(out + cut_advice(rows, cut || engine_cut, a.repo) + note);
}

ToolResult<Json> who_calls(const ToolCall& call) {
  MCP_ASSIGN_OR_RETURN(SymbolArgs a, symbol_args(call.arguments));
  std::vector<SearchHit> rows = query::who_calls(call.engine, a.name, kEngineRows);
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  call.builtin = grep_baseline(rows, call.current_repo);
  const bool engine_cut = rows.size() >= kEngineRows;
  bool cut = false;
  std::string note = focus_repo(rows, call.current_repo, a.repo, "call sites", &cut);
  if (rows.empty() && a.repo) {
    if (std::optional<ToolError> e = unknown_repo(call.engine, *a.repo, RepoMatch::kSubstring)) {
      return std::move(*e);
    }
  }
  if (call.format == OutputFormat::kJson) return text_result(app::hits_to_json(rows));
  // The same path as find_symbol, but call_sites renders the rows and no end lines are looked up.
  return plain_result(mcp_text::call_sites(rows, false) +
                      cut_advice(rows, cut || engine_cut, a.repo) + note);
}

}  // namespace korvane::mcp
