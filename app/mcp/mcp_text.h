// Compact text answers of the MCP tools: grep-like rows grouped under "repo:path" headers, capped
// snippets, and a one-line "-- " footer that counts what was shown and says when the list was cut.
// An empty list reads "no <noun>". No text ends in a line feed. Every function here is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/changed_symbols.h"
#include "query/engine.h"
#include "query/impact.h"
#include "symbols/outline.h"
#include "types/records.h"

namespace korvane::mcp_text {

// The first line of the trimmed text with its runs of white space made single blanks, cut at a
// character boundary to at most `limit` bytes with "…" appended when longer.
std::string snippet_capped(std::string_view text, size_t limit);

// "{} B", "{} KB" (no decimals), "{} MB", "{} GB" (one decimal), binary units, ties to even.
std::string human_bytes(uint64_t n);

// The end line shown after a hit's line, if any.
using EndLines = std::function<std::optional<uint32_t>(const SearchHit&)>;

// Hit rows "  LINE: snippet" (or "  LINE-END: snippet") under file headers. Grouped: one block
// per file in first-seen order, rows by line with repeated lines dropped; ungrouped: a header
// wherever the file changes. Footer "-- N noun in F file(s)".
std::string hits_with_ends(const std::vector<SearchHit>& hits, bool group_by_file, bool truncated,
                           std::string_view noun, const EndLines& ends);
std::string hits(const std::vector<SearchHit>& hits, bool group_by_file, bool truncated,
                 std::string_view noun);
// The hits of a lexical search, grouped by file. When the search cut something, the footer (or
// "no <noun>") goes on with " (truncated; " and what was cut and what would complete the answer
// (app::search_cut_note, the limit named "limit"), then ")": an empty answer of a scan that
// stopped early says so rather than reading as a plain "no matches".
std::string lexical_hits(const std::vector<SearchHit>& hits, const query::SearchResult& search,
                         std::string_view noun);
// Fused hits (their SearchHit parts, in fused order): ungrouped, never truncated, noun "hits".
std::string hybrid_hits(const std::vector<SearchHit>& fused);

// "repo:path Lstart-end" and the lines, numbered on the first, the last and every fifth.
std::string span(std::string_view repo, std::string_view path, uint32_t start, uint32_t end,
                 std::string_view text);
// "repo:path  N definitions" and one indented row per item; test modules and classes with three
// or more members are folded into their own row.
std::string outline(std::string_view repo, std::string_view path,
                    const std::vector<symbols::OutlineItem>& items);
// "repo:dir/ name name ..." per run of entries sharing a folder, and "-- N files".
std::string files(const std::vector<std::pair<std::string, std::string>>& entries, bool truncated);
// Call sites per file, six rows a file and the further lines by number.
std::string call_sites(const std::vector<SearchHit>& hits, bool truncated);

// The lowercase kind word ("fn", "struct", ...).
std::string_view kind_word(SymbolKind kind);

// An impact report for an agent: changed definitions (diffs), roots, definitions, call-site
// counts, direct and transitive callers, importers and the completeness line. `focus` is the
// repository whose rows are listed while the others are folded into counts.
std::string impact(const std::vector<query::ChangedSymbol>* changed,
                   const query::ImpactReport& report, const std::optional<std::string>& focus);

// Writes one site row into `out`.
using SiteRow = std::function<void(std::string& out, const query::ImpactSite& site)>;
// A per-file listing of `sites`: at most six rows a file; once `budget` rows are written (when
// given) the remaining files are only named.
void sites_by_file_budget(std::string& out, const std::vector<const query::ImpactSite*>& sites,
                          std::optional<size_t> budget, const SiteRow& row);
// One row per repository: its number of sites and its busiest files.
void per_repo_summary(std::string& out, const std::vector<const query::ImpactSite*>& sites);

}  // namespace korvane::mcp_text
