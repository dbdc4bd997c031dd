// What a lexical search left out, in the words of the text answers (the command line's and the
// MCP tools'): an agent told "no matches" after a scan that stopped early would take the answer
// for a fact, so a cut answer says what was cut and what would complete it.
#pragma once

#include <string>
#include <string_view>

#include "query/engine.h"

namespace korvane::app {

// "" when the search cut nothing; otherwise the advice, parts joined by "; ":
// - a scan cut short (no term narrowed it): "scan stopped after N files (no literal of 3 bytes or
//   more to narrow it); add a repo: or path: filter, or a literal of 3 bytes or more";
// - candidates cut otherwise: "search stopped after N files of its candidates; add a repo: or
//   path: filter";
// - more hits than the limit: "raise <limit_name>";
// - anything else cut (a document's occurrences, the time budget): "narrow the query".
// A larger limit helps only in the third case, so only there is it advised.
std::string search_cut_note(const query::SearchResult& result, std::string_view limit_name);

}  // namespace korvane::app
