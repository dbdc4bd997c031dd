/*
 * Checks refresh_text, refresh_json and refresh_failure_text against exact strings. The summaries
 * cover two repositories with one changed, one repository plus a failure during compaction, an
 * empty summary, and failures alone.
 */
#include "app/mcp/refresh_summary.h"

#include <gtest/gtest.h>

namespace korvane::mcp {
namespace {

TEST(RefreshSummaryTest, TextAndJson) {
  RefreshSummary two;
  // Fields are name, added, deleted, unchanged and elapsed_ms. So api prints "+2 -1 =310 (85 ms)",
  // and unchanged web prints no line.
  two.repos = {{"api", 2, 1, 310, 85}, {"web", 0, 0, 12, 3}};
  two.changed = {"api"};
  two.embedded_chunks = 7;
  struct Case {
    const char* name;
    RefreshSummary summary;
    const char* text;
  };
  RefreshSummary one;
  one.repos = {{"web", 0, 0, 12, 3}};
  // Passed through refresh_text, the failure still ends in "index reloaded", and "1 repo checked"
  // counts repos only, not failures.
  one.failed = {{"nope", "repo 'nope' is not registered: no state"}};
  one.compacting = true;
  const Case cases[] = {
      {"worked example", two,
       "api: +2 -1 =310 (85 ms)\n-- 2 repos checked, 1 changed, 7 chunks embedded, index "
       "reloaded"},
      {"one repo, a failure, compacting", one,
       "nope: FAILED repo 'nope' is not registered: no state\n-- 1 repo checked, 0 changed, 0 "
       "chunks embedded, index reloaded, shard compaction running in the background"},
      {"nothing registered", RefreshSummary{},
       "-- 0 repos checked, 0 changed, 0 chunks embedded, index reloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refresh_text(c.summary), c.text);
  }
  // The expected string assumes dump_json writes keys in sorted order with no spaces. It also
  // shows that unchanged repositories are still listed in "repos".
  EXPECT_EQ(dump_json(refresh_json(two)),
            R"({"changed_repos":["api"],"compacting":false,"embedded_chunks":7,"failed":[],)"
            R"("reloaded":true,"repos":[{"docs_added":2,"docs_deleted":1,"docs_unchanged":310,)"
            R"("elapsed_ms":85,"repo":"api"},{"docs_added":0,"docs_deleted":0,)"
            R"("docs_unchanged":12,"elapsed_ms":3,"repo":"web"}]})");
  EXPECT_EQ(dump_json(refresh_json(one)["failed"]),
            R"([{"error":"repo 'nope' is not registered: no state","repo":"nope"}])");
}

// The message of a refresh that failed for some repository: the failures first, then what
// changed, then the counts; nothing that reads as a reloaded index.
TEST(RefreshSummaryTest, FailureText) {
  RefreshSummary s;
  s.repos = {{"api", 2, 1, 310, 85}, {"web", 0, 0, 12, 3}};
  s.changed = {"api"};
  s.embedded_chunks = 7;
  s.failed = {{"docs", "writing shard: No space left on device"}};
  // The failure line comes before api's line, and 2 repos plus 1 failure make "1 of 3".
  EXPECT_EQ(refresh_failure_text(s),
            "docs: FAILED writing shard: No space left on device\napi: +2 -1 =310 (85 ms)\n-- 1 of "
            "3 repos failed to re-index; 1 changed, 7 chunks embedded");
  RefreshSummary one;
  one.failed = {{"docs", "gone"}};
  // A total of one gives the singular "repo", even with no successful repositories.
  EXPECT_EQ(refresh_failure_text(one),
            "docs: FAILED gone\n-- 1 of 1 repo failed to re-index; 0 changed, 0 chunks embedded");
}

}  // namespace
}  // namespace korvane::mcp
