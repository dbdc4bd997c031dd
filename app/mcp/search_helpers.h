// Helpers the search arms share: the search pool, folding of other repositories' hits behind the
// current repository's, the grep byte baseline, and the readers of grep-style patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/engine.h"
#include "query/query.h"
#include "types/records.h"

namespace korvane::mcp {

// The pseudo-repository of imported session transcripts.
inline constexpr std::string_view kSessionsRepo = "sessions";

// How many hits the engine ranks for `n` shown: n, or with a current repository the larger of
// 8n and 400, so that folding can put the current repository first.
uint64_t search_pool(uint64_t n, bool has_current);

// What folding hid.
struct Folded {
  uint64_t folded_hits = 0;
  uint64_t folded_repos = 0;
  // Hits past `limit` were dropped (not folded): a larger limit shows them.
  bool limit_cut = false;
  // "" or "\n+{hits} more in {repos} other repo(s) (pass repo: to search one)".
  std::string note() const;
};

// Removes "sessions" hits; with a current repository that has hits, lists them first and keeps at
// most `keep_others` hits of other repositories, one per file (pass nullopt to keep all); cuts to
// `limit`.
Folded fold_other_repos(std::vector<SearchHit>& hits, const std::optional<std::string>& current,
                        uint64_t limit, std::optional<uint64_t> keep_others);

// A lexical search that shows at most `lines` matching lines per file and knows which files had
// more: `result` is what search_with_cap_lines(q, pool, kDefaultMaxDocs, lines) gives, and
// `cut_files` holds the (repository, path) of every file of it whose lines were cut at `lines`.
// The engine is asked for one line more per file and twice the pool, so that the extra lines take
// no room from the ones shown (a file's lines are adjacent in the ranking).
struct LineCappedSearch {
  query::SearchResult result;
  std::set<std::pair<std::string, std::string>> cut_files;
  // How many files of `hits` are among cut_files.
  uint64_t cut_among(const std::vector<SearchHit>& hits) const;
  // "" when no file of `hits` was cut, else a line saying how many were and what to do about it.
  std::string note(const std::vector<SearchHit>& hits, uint64_t lines) const;
};
LineCappedSearch search_capping_lines(const query::Engine& engine, const query::Query& q,
                                      uint64_t pool, uint64_t lines);

// Bytes a grep would print for the hits (path:line:snippet and a line feed each), over at most
// 250 counted hits: the current repository's, or without one every hit outside "sessions".
uint64_t grep_baseline(const std::vector<SearchHit>& hits,
                       const std::optional<std::string>& current);

// Whether a "repo:" token of the query names (a part of) "sessions".
bool wants_sessions(std::string_view query);

// Whether a query that found nothing literally looks like a regular expression worth a retry.
bool looks_like_regex(std::string_view text);

// A grep-style pattern followed by repo:/path:/lang:/case: filters as a query of one regular
// expression: the pattern verbatim (not re-read through the query language, so a trailing
// backslash, a slash or trailing blanks stay part of it; only the white space before a filter
// goes) and the filters as the query language reads them, followed by `extra_filters` (filter
// words each preceded by a blank, kept apart from the pattern's text). The error text is the
// query language's ("empty query", "invalid regex /{}/").
std::optional<query::Query> grep_query(std::string_view text, std::string* error,
                                       std::string_view extra_filters = {});

// The text with a backslash before every parenthesis that has no partner (outside bracket
// classes, escapes skipped); nothing when all are balanced.
std::optional<std::string> escape_unbalanced_parens(std::string_view text);

}  // namespace korvane::mcp
