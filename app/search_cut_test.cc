/*
 * Checks search_cut_note on a table of flag combinations, each expected note spelled out in full
 * with the limit name "--limit".
 */
#include "app/search_cut.h"

#include <gtest/gtest.h>

namespace korvane::app {
namespace {

TEST(SearchCutNote, SaysWhatWasCutAndWhatHelps) {
  // Builds a SearchResult from the four cut flags and the searched-file count, in the order
  // truncated, docs_cut, scanned, hits_cut, docs_searched.
  auto result = [](bool truncated, bool docs_cut, bool scanned, bool hits_cut, size_t searched) {
    query::SearchResult r;
    r.truncated = truncated;
    r.docs_cut = docs_cut;
    r.scanned = scanned;
    r.hits_cut = hits_cut;
    r.docs_searched = searched;
    return r;
  };
  struct Case {
    std::string_view name;
    query::SearchResult result;
    std::string want;
  };
  // "nothing cut" sets scanned yet expects "", because scanned alone adds no part. "one file
  // scanned" checks the singular "1 file". "a scan cut and hits past the limit" checks that both
  // parts are joined by "; ". "another cut" checks the fallback when only truncated is set.
  const Case cases[] = {
      {"nothing cut", result(false, false, true, false, 12), ""},
      {"a scan cut short", result(true, true, true, false, 2000),
       "scan stopped after 2000 files (no literal of 3 bytes or more to narrow it); add a repo: "
       "or path: filter, or a literal of 3 bytes or more"},
      {"one file scanned", result(true, true, true, false, 1),
       "scan stopped after 1 file (no literal of 3 bytes or more to narrow it); add a repo: or "
       "path: filter, or a literal of 3 bytes or more"},
      {"candidates of a literal cut", result(true, true, false, false, 2000),
       "search stopped after 2000 files of its candidates; add a repo: or path: filter"},
      {"hits past the limit", result(true, false, false, true, 40), "raise --limit"},
      {"a scan cut and hits past the limit", result(true, true, true, true, 2000),
       "scan stopped after 2000 files (no literal of 3 bytes or more to narrow it); add a repo: "
       "or path: filter, or a literal of 3 bytes or more; raise --limit"},
      {"another cut", result(true, false, false, false, 3), "narrow the query"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output, since every case shares one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_cut_note(c.result, "--limit"), c.want);
  }
}

}  // namespace
}  // namespace korvane::app
