/*
 * Checks the search helpers on small hand-built hit lists and strings against exact expected
 * outputs; hit() builds each SearchHit from repository, path, line and a snippet that defaults to
 * one byte.
 */
#include "app/mcp/search_helpers.h"

#include <gtest/gtest.h>

namespace korvane::mcp {
namespace {

SearchHit hit(std::string repo, std::string path, uint32_t line, std::string snippet = "s") {
  SearchHit h;
  h.repo = std::move(repo);
  h.path = std::move(path);
  h.line = line;
  h.snippet = std::move(snippet);
  return h;
}

TEST(SearchHelpersTest, FoldingKeepsThreeOtherFilesAfterTheCurrentRepo) {
  std::vector<SearchHit> hits = {
      hit("core", "src/cfg.rs", 10), hit("web", "app/cfg.ts", 4), hit("core", "src/cfg.rs", 42),
      hit("web", "app/cfg.ts", 9),   hit("cli", "main.go", 7),    hit("docs", "a.md", 1),
      hit("docs", "b.md", 2),        hit("tools", "x.py", 3),     hit("sessions", "p/s.md", 1)};
  const std::optional<std::string> core = "core";
  // Only core's two hits count, each 10 (path) + 1 (snippet) + 2 (digits) + 3 = 16 bytes.
  EXPECT_EQ(grep_baseline(hits, core), (10 + 1 + 2 + 3) * 2u);
  // With keep_others=3, web app/cfg.ts:4, cli and docs a.md are kept after core's two hits;
  // app/cfg.ts:9 repeats a kept file, so it is folded along with b.md and tools.
  Folded f = fold_other_repos(hits, core, 50, 3);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[2].repo + ":" + hits[2].path, "web:app/cfg.ts");
  EXPECT_EQ(hits[3].repo, "cli");
  EXPECT_EQ(hits[4].path, "a.md");
  EXPECT_EQ(f.folded_hits, 3u);
  // web counts among the folded repos although it also has a kept hit.
  EXPECT_EQ(f.folded_repos, 3u);
  EXPECT_EQ(f.note(), "\n+3 more in 3 other repos (pass repo: to search one)");
  // The aggregate order is folded_hits, then folded_repos; one repo takes the singular.
  EXPECT_EQ((Folded{2, 1}).note(), "\n+2 more in 1 other repo (pass repo: to search one)");
  EXPECT_EQ(Folded{}.note(), "");

  // A current repository without hits: the others unfolded, cut to the limit.
  std::vector<SearchHit> others = {hit("a", "1", 1), hit("b", "2", 1), hit("a", "1", 2),
                                   hit("c", "3", 1), hit("d", "4", 1)};
  // Core has no hits, so nothing folds, not even the repeated file a/1; only the limit of 4 cuts.
  f = fold_other_repos(others, core, 4, 3);
  EXPECT_EQ(others.size(), 4u);
  EXPECT_EQ(f.folded_hits, 0u);
  // No limit on others (the semantic form): nothing folded.
  std::vector<SearchHit> all = {hit("a", "1", 1), hit("core", "x", 1), hit("b", "2", 1)};
  // With keep_others unset every hit is kept, and the core hit moves first.
  f = fold_other_repos(all, core, 10, std::nullopt);
  EXPECT_EQ(all[0].repo, "core");
  EXPECT_EQ(all.size(), 3u);
}

TEST(SearchHelpersTest, GrepBaselineCountsAtMost250Hits) {
  std::vector<SearchHit> hits;
  for (int i = 0; i < 300; ++i) hits.push_back(hit("r", "p", 7, "ab"));
  hits.insert(hits.begin(), hit("sessions", "s", 1, "x"));
  // The sessions hit uses no place; each counted hit is 1 + 2 + 1 + 3 = 7 bytes.
  EXPECT_EQ(grep_baseline(hits, std::nullopt), 250u * (1 + 2 + 1 + 3));
  EXPECT_EQ(grep_baseline({hit("r", "p", 0, "")}, std::nullopt), 1u + 0 + 1 + 3);
}

TEST(SearchHelpersTest, QueryReaders) {
  EXPECT_TRUE(wants_sessions("x repo:sessions"));
  EXPECT_TRUE(wants_sessions("repo:Sess y"));
  EXPECT_TRUE(wants_sessions("repo:ion"));
  // An empty value is a substring of any name.
  EXPECT_TRUE(wants_sessions("repo:"));
  // Only repo: tokens are read.
  EXPECT_FALSE(wants_sessions("repo:core sessions"));

  struct Case {
    std::string_view text;
    bool regex;
  };
  // The false cases cover the leading slash, regex characters inside trailing filters and the
  // empty text.
  const Case cases[] = {
      {"foo|bar", true},      {"a[bc]", true},         {"a.*b", true},  {"C:\\\\", true},
      {"^start", true},       {"end$", true},          {"(ab)+", true}, {"/foo|bar/", false},
      {"plain words", false}, {"foo repo:a|b", false}, {"", false},     {"x path:[a]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_regex(c.text), c.regex) << c.text;
}

TEST(SearchHelpersTest, GrepQueryKeepsThePatternVerbatim) {
  std::string err;
  auto q = grep_query("fn main repo:core path:src", &err);
  ASSERT_TRUE(q) << err;
  EXPECT_EQ(q->regexes, std::vector<std::string>{"fn main"});
  EXPECT_TRUE(q->literals.empty());
  EXPECT_EQ(q->repo, "core");
  EXPECT_EQ(q->path, "src");
  // A trailing backslash stays part of the pattern and does not swallow the filters.
  q = grep_query("C:\\\\ repo:win", &err);
  ASSERT_TRUE(q) << err;
  EXPECT_EQ(q->regexes, std::vector<std::string>{"C:\\\\"});
  EXPECT_EQ(q->repo, "win");
  // Slashes are ordinary characters of the pattern.
  q = grep_query("a/b", &err);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->regexes, std::vector<std::string>{"a/b"});
  // The first token is never a filter.
  q = grep_query("repo:x", &err);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->regexes, std::vector<std::string>{"repo:x"});
  EXPECT_FALSE(q->repo);
  EXPECT_FALSE(grep_query("foo(", &err));
  EXPECT_EQ(err, "invalid regex /foo(/ at byte 3: unclosed group");
  // Everything after the leading blank is a filter, which leaves an empty pattern.
  EXPECT_FALSE(grep_query(" repo:x", &err));
  EXPECT_EQ(err, "empty query");
}

// White space is part of the pattern, except the white space a filter word takes along.
TEST(SearchHelpersTest, GrepQueryKeepsBlanksThatAreNoSeparator) {
  struct Case {
    std::string_view text;
    std::string_view extra;  // filter words from outside the pattern
    std::string_view regex;
    std::optional<std::string> repo, path;
  };
  // Blanks stay unless a filter follows them, and extra filters never take the pattern's own
  // blanks.
  const Case cases[] = {
      {"fn ", "", "fn ", {}, {}},
      {"fn\t", "", "fn\t", {}, {}},
      {"a b  ", "", "a b  ", {}, {}},
      {"   ", "", "   ", {}, {}},
      {"fn repo:core", "", "fn", "core", {}},
      {"fn \t repo:core \t", "", "fn", "core", {}},
      {"fn  repo:core path:src ", "", "fn", "core", "src"},
      {"fn ", " repo:core", "fn ", "core", {}},
      {"fn repo:a ", " path:src", "fn", "a", "src"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "|" + std::string(c.extra));
    std::string err;
    auto q = grep_query(c.text, &err, c.extra);
    ASSERT_TRUE(q) << err;
    EXPECT_EQ(q->regexes, std::vector<std::string>{std::string(c.regex)});
    EXPECT_EQ(q->repo, c.repo);
    EXPECT_EQ(q->path, c.path);
  }
}

TEST(SearchHelpersTest, EscapeUnbalancedParens) {
  EXPECT_EQ(escape_unbalanced_parens("foo(bar"), "foo\\(bar");
  EXPECT_EQ(escape_unbalanced_parens("a)b(c)"), "a\\)b(c)");
  // A '(' inside a bracket class does not count.
  EXPECT_EQ(escape_unbalanced_parens("[(]x"), std::nullopt);
  EXPECT_EQ(escape_unbalanced_parens("(a)"), std::nullopt);
  EXPECT_EQ(escape_unbalanced_parens("\\(x"), std::nullopt);
  EXPECT_EQ(escape_unbalanced_parens("((x)"), "\\((x)");
  // The bytes of a multibyte character pass through unchanged, and the backslash goes right before
  // the ')'.
  EXPECT_EQ(escape_unbalanced_parens("\xC3\xA9)"), "\xC3\xA9\\)");
}

TEST(SearchHelpersTest, SearchPool) {
  EXPECT_EQ(search_pool(5, false), 5u);
  // 5 times 8 is 40, under the floor of 400.
  EXPECT_EQ(search_pool(5, true), 400u);
  EXPECT_EQ(search_pool(100, true), 800u);
  EXPECT_EQ(search_pool(UINT64_MAX, true), UINT64_MAX);
}

}  // namespace
}  // namespace korvane::mcp
