// Helpers the search arms share: the search pool, folding of other repositories' hits behind the
// current repository's, the grep byte baseline, and the readers of grep-style patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // "" or "\n+{hits} more in {repos} other repo(s) (pass repo: to search one)".
  std::string note() const;
};

// Removes "sessions" hits; with a current repository that has hits, lists them first and keeps at
// most `keep_others` hits of other repositories, one per file (pass nullopt to keep all); cuts to
// `limit`.
Folded fold_other_repos(std::vector<SearchHit>& hits, const std::optional<std::string>& current,
                        uint64_t limit, std::optional<uint64_t> keep_others);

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
// backslash or a slash stays part of it) and the filters as the query language reads them. The
// error text is the query language's ("empty query", "invalid regex /{}/").
std::optional<query::Query> grep_query(std::string_view text, std::string* error);

// The text with a backslash before every parenthesis that has no partner (outside bracket
// classes, escapes skipped); nothing when all are balanced.
std::optional<std::string> escape_unbalanced_parens(std::string_view text);

}  // namespace korvane::mcp
