/*
 * Turns a search result's cut flags into one line of advice, or "" when nothing was cut. The
 * candidate-cut part is worded by whether the search scanned, the limit part is added after it,
 * and "narrow the query" is only a fallback.
 */
#include "app/search_cut.h"

namespace korvane::app {

std::string search_cut_note(const query::SearchResult& result, std::string_view limit_name) {
  std::string out;
  auto part = [&](std::string_view text) {
    if (!out.empty()) out += "; ";
    out += text;
  };
  // Singular only for exactly one: 1 gives "1 file", 0 or 2000 give "files".
  const std::string n =
      std::to_string(result.docs_searched) + (result.docs_searched == 1 ? " file" : " files");
  if (result.docs_cut && result.scanned) {
    part("scan stopped after " + n +
         " (no literal of 3 bytes or more to narrow it); add a repo: or path: filter, or a "
         "literal of 3 bytes or more");
  } else if (result.docs_cut) {
    part("search stopped after " + n + " of its candidates; add a repo: or path: filter");
  }
  if (result.hits_cut) part("raise " + std::string(limit_name));
  // Added only when no other part was written, so truncated with hits_cut yields just "raise
  // <limit_name>".
  if (out.empty() && result.truncated) part("narrow the query");
  return out;
}

}  // namespace korvane::app
