/*
 * Table test of focus_repo: each case builds hits with rows, passes a current repository, an
 * optional filter and the label "call sites", then checks the returned note, the cut flag, how
 * many rows stay, which repository comes first, and that no "sessions" row survives. The cases
 * expect that up to 12 rows are all kept with the current repository's first, that above 12 only
 * the current repository's rows stay when it has any, that at most 50 rows are kept, and that the
 * note counts the rows left out by repository, largest first and then by name.
 */
#include <gtest/gtest.h>

#include "app/mcp/tool_arms.h"

namespace korvane::mcp {
namespace {

std::vector<SearchHit> rows(std::initializer_list<std::pair<const char*, int>> spec) {
  std::vector<SearchHit> out;
  for (const auto& [repo, n] : spec) {
    for (int i = 0; i < n; ++i) {
      SearchHit h;
      h.repo = repo;
      h.path = "p" + std::to_string(i);
      h.line = uint32_t(i + 1);
      out.push_back(h);
    }
  }
  return out;
}

TEST(FocusRepoTest, Table) {
  struct Case {
    std::string_view name;
    std::vector<SearchHit> hits;
    std::optional<std::string> current, filter;
    size_t kept;
    std::string first_repo;
    std::string note;
    // Defaults to false so that the cases with no silent drop can leave it out.
    bool cut = false;  // rows dropped that the note does not count
  };
  // Every non-empty note begins with this prefix: a newline, the three escaped bytes and a space.
  const std::string e = "\n\xE2\x80\xA6 ";
  // In "60 mine, 5 other", 50 of the 65 rows stay and the 15 left out are 10 of core and 5 of web;
  // in "equal counts by name", aa and zz both have 7 and are listed by name.
  const Case cases[] = {
      {"12 rows: all, current first",
       rows({{"a", 5}, {"core", 3}, {"b", 4}}),
       "core",
       {},
       12,
       "core",
       ""},
      {"13 rows, 3 mine",
       rows({{"a", 6}, {"core", 3}, {"b", 4}}),
       "core",
       {},
       3,
       "core",
       e + "10 more call sites elsewhere (pass repo: to list them): a 6, b 4"},
      {"13 rows, none mine", rows({{"a", 13}}), "core", {}, 13, "a", ""},
      {"70 rows, none mine",
       rows({{"a", 70}}),
       "core",
       {},
       50,
       "a",
       e + "20 more call sites elsewhere (pass repo: to list them): a 20"},
      {"60 mine, 5 other",
       rows({{"web", 5}, {"core", 60}}),
       "core",
       {},
       50,
       "core",
       e + "15 more call sites elsewhere (pass repo: to list them): core 10, web 5"},
      {"equal counts by name",
       rows({{"zz", 7}, {"aa", 7}, {"core", 1}}),
       "core",
       {},
       1,
       "core",
       e + "14 more call sites elsewhere (pass repo: to list them): aa 7, zz 7"},
      {"filter in any case", rows({{"Web-App", 3}, {"core", 20}, {"sessions", 4}}), "core", "web",
       3, "Web-App", ""},
      {"empty filter", rows({{"a", 60}, {"sessions", 2}}), "core", "", 50, "a", "", true},
      {"no current", rows({{"sessions", 2}, {"a", 60}}), {}, {}, 50, "a", "", true},
      {"exactly 50, no current", rows({{"a", 50}}), {}, {}, 50, "a", ""},
      {"filter keeps 50 of 52", rows({{"a", 52}, {"b", 3}}), "core", "a", 50, "a", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SearchHit> hits = c.hits;
    // Starts as the opposite of the expected value, so the check below fails unless focus_repo
    // writes the flag in both directions.
    bool cut = !c.cut;
    EXPECT_EQ(focus_repo(hits, c.current, c.filter, "call sites", &cut), c.note);
    EXPECT_EQ(cut, c.cut);
    // ASSERT rather than EXPECT, so hits[0] below is read only when the size matches, and every
    // case keeps at least one row.
    ASSERT_EQ(hits.size(), c.kept);
    EXPECT_EQ(hits[0].repo, c.first_repo);
    for (const SearchHit& h : hits) EXPECT_NE(h.repo, "sessions");
  }
}

}  // namespace
}  // namespace korvane::mcp
