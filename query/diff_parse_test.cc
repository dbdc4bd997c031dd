/*
 * Table tests for the unified-diff reader. parse_unified_diff turns diff text into one FileChange
 * per file that has hunks, with inclusive (first, last) line ranges on each side. apply_hunks
 * rebuilds a file's new side from a parse that kept hunk bodies. parse_hunk_side and
 * strip_diff_prefix read the headers. Every table case runs under SCOPED_TRACE with its name, so a
 * failure says which case broke.
 */
#include "query/diff_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::query {
namespace {

using Spans = std::vector<LineSpan>;

// Builds the expected FileChange by aggregate initialisation, so the arguments follow the struct's
// field order. old_path is set only for a rename, and added and deleted mark /dev/null on the
// minus or plus side.
FileChange change(std::string path, Spans old_ranges, Spans new_ranges,
                  std::optional<std::string> old_path = std::nullopt, bool added = false,
                  bool deleted = false) {
  return FileChange{
      std::move(path), std::move(old_ranges), std::move(new_ranges), std::move(old_path), added,
      deleted};
}

// Renders changes one per line, such as "two.go from one.go old 3-3 new 3-3", so that a failed
// comparison prints readable ranges.
std::string show(const std::vector<FileChange>& changes) {
  std::string s;
  for (const FileChange& c : changes) {
    s += c.path + (c.old_path ? " from " + *c.old_path : "") + (c.added ? " added" : "") +
         (c.deleted ? " deleted" : "") + " old";
    for (auto [a, b] : c.old_ranges) s += " " + std::to_string(a) + "-" + std::to_string(b);
    s += " new";
    for (auto [a, b] : c.new_ranges) s += " " + std::to_string(a) + "-" + std::to_string(b);
    s += "\n";
  }
  return s;
}

// Each case's text is parsed whole and compared with the complete expected vector, file order
// included.
TEST(ParseUnifiedDiff, Table) {
  struct Case {
    std::string_view name;
    std::string text;
    // An empty want means the text yields no file at all, as for pure renames, binary changes and
    // text without headers.
    std::vector<FileChange> want;
  };
  // Counted bodies decide what is a header. In the SQL case, "--- a/comment…" and "+++ b/added…"
  // fall within the @@ -3,2 +3,2 @@ counts, so they are a removal and an addition, while "---
  // a/lib.lua" comes after the counts are used up and opens a file. A removal with no addition
  // marks the new line before the gap: @@ -20,7 +20,5 @@ with context a b c, then -d -e, gives old
  // 23-24 and new 22-22. A hunk with no body counts its header: -10,7 gives 10-16.
  const std::vector<Case> cases = {
      {"modified file, counted and uncounted hunks",
       "diff --git a/src/lib.rs b/src/lib.rs\n"
       "index 1111111..2222222 100644\n"
       "--- a/src/lib.rs\n"
       "+++ b/src/lib.rs\n"
       "@@ -10,2 +10,3 @@ fn main() {\n"
       "-a\n-b\n+a\n+b\n+c\n"
       "@@ -40 +41,0 @@\n"
       "-gone\n",
       {change("src/lib.rs", {{10, 11}, {40, 40}}, {{10, 12}, {41, 41}})}},
      {"new file",
       "--- /dev/null\n+++ b/src/new.rs\n@@ -0,0 +1,5 @@\n+1\n+2\n+3\n+4\n+5\n",
       {change("src/new.rs", {}, {{1, 5}}, std::nullopt, true)}},
      {"deleted file",
       "--- a/old.py\n+++ /dev/null\n@@ -1,5 +0,0 @@\n-1\n-2\n-3\n-4\n-5\n",
       {change("old.py", {{1, 5}}, {{1, 1}}, std::nullopt, false, true)}},
      {"renamed with edits",
       "diff --git a/one.go b/two.go\nsimilarity index 90%\nrename from one.go\n"
       "rename to two.go\n--- a/one.go\n+++ b/two.go\n@@ -3 +3 @@\n-x\n+y\n",
       {change("two.go", {{3, 3}}, {{3, 3}}, "one.go")}},
      {"pure rename and binary change give nothing",
       "diff --git a/a.png b/a.png\nindex 1..2 100644\nBinary files a/a.png and b/a.png differ\n"
       "diff --git a/x.rs b/y.rs\nsimilarity index 100%\nrename from x.rs\nrename to y.rs\n",
       {}},
      {"tab and timestamp cut, CR LF lines",
       "--- a/x.c\t2024-01-01 10:00:00\r\n+++ b/x.c\t2024-01-02 10:00:00\r\n@@ -1 +1 @@\r\n"
       "-a\r\n+b\r\n",
       {change("x.c", {{1, 1}}, {{1, 1}})}},
      {"plus header without minus header is an added file",
       "+++ b/n.go\n@@ -0,0 +1,2 @@\n+a\n+b\n",
       {change("n.go", {}, {{1, 2}}, std::nullopt, true)}},
      {"hunks before any file and between headers are ignored",
       "@@ -1 +1 @@\n-a\n+b\n--- a/q.py\n@@ -2 +2 @@\n-a\n+b\n+++ b/q.py\n@@ -5 +6 @@\n-a\n+b\n",
       {change("q.py", {{5, 5}}, {{6, 6}})}},
      {"no newline markers inside and after the body",
       "--- a/m.ts\n+++ b/m.ts\n@@ -1,2 +1,2 @@\n-a\n-b\n\\ No newline at end of file\n+a\n+c\n"
       "\\ No newline at end of file\n@@ -9 +9 @@\n-z\n+y\n",
       {change("m.ts", {{1, 2}, {9, 9}}, {{1, 2}, {9, 9}})}},
      {"a removed SQL comment and an added '++ ' line stay in the body",
       "--- a/db/q.sql\n+++ b/db/q.sql\n@@ -3,2 +3,2 @@\n--- a/comment that looks like a header\n"
       "-select 1;\n+++ b/added line that looks like a header\n+select 2;\n@@ -8 +8 @@\n-x\n+y\n"
       "--- a/lib.lua\n+++ b/lib.lua\n@@ -1 +1 @@\n--- old\n+++ new\n",
       {change("db/q.sql", {{3, 4}, {8, 8}}, {{3, 4}, {8, 8}}),
        change("lib.lua", {{1, 1}}, {{1, 1}})}},
      {"context lines of a -U3 patch, one with its blank stripped",
       "--- a/k.java\n+++ b/k.java\n@@ -1,4 +1,4 @@\n a\n\n--- c\n+++ c\n d\n--- a/two.java\n"
       "+++ b/two.java\n@@ -7,0 +8 @@\n+x\n",
       {change("k.java", {{3, 3}}, {{3, 3}}), change("two.java", {}, {{8, 8}})}},
      {"a body shorter than its header ends at the next header",
       "--- a/a.rs\n+++ b/a.rs\n@@ -1,9 +1,9 @@\n-a\n+b\ndiff --git a/b.rs b/b.rs\n--- a/b.rs\n"
       "+++ b/b.rs\n@@ -2 +2 @@\n-a\n+b\n",
       {change("a.rs", {{1, 1}}, {{1, 1}}), change("b.rs", {{2, 2}}, {{2, 2}})}},
      {"context lines of a git diff are not changed lines",
       "--- a/svc.py\n+++ b/svc.py\n@@ -8,7 +8,8 @@ class Svc:\n def before():\n     pass\n\n"
       "-def target():\n+def target(x):\n+    x += 1\n     return 1\n\n def after():\n",
       {change("svc.py", {{11, 11}}, {{11, 12}})}},
      {"a removal between context lines marks the new line before the gap",
       "--- a/d.go\n+++ b/d.go\n@@ -20,7 +20,5 @@\n a\n b\n c\n-d\n-e\n f\n g\n",
       {change("d.go", {{23, 24}}, {{22, 22}})}},
      {"several changes in one hunk give one range each",
       "--- a/m.rs\n+++ b/m.rs\n@@ -1,9 +1,8 @@\n-a\n+A\n b\n c\n d\n+n\n e\n f\n-g\n h\n-i\n",
       {change("m.rs", {{1, 1}, {7, 7}, {9, 9}}, {{1, 1}, {5, 5}, {7, 7}, {8, 8}})}},
      {"removals and additions interleaved stay one range per side",
       "--- a/i.c\n+++ b/i.c\n@@ -4,4 +4,4 @@\n x\n-a\n+A\n-b\n+B\n y\n",
       {change("i.c", {{5, 6}}, {{5, 6}})}},
      {"header-only hunks count their headers' lines",
       "--- a/h.ts\n+++ b/h.ts\n@@ -10,7 +10,8 @@\n@@ -40 +41,0 @@\n",
       {change("h.ts", {{10, 16}, {40, 40}}, {{10, 17}, {41, 41}})}},
      {"quoted names keep their prefix, equal names give no old path",
       "--- \"a/sp ace.rs\"\n+++ \"b/sp ace.rs\"\n@@ -1 +1 @@\n-a\n+b\n",
       {change("b/sp ace.rs", {{1, 1}}, {{1, 1}}, "a/sp ace.rs")}},
      {"a side that does not parse adds nothing, the other side counts",
       "--- a/w.py\n+++ b/w.py\n@@ -x,2 +4,2 @@\n+a\n+b\n@@ -7\n",
       {change("w.py", {}, {{4, 5}})}},
      {"start 0 counts as 1 and the end saturates",
       "--- a/s.go\n+++ b/s.go\n@@ -0,3 +4294967295,3 @@\n",
       {change("s.go", {{1, 3}}, {{4294967295u, 4294967295u}})}},
      {"both sides /dev/null leave the current change in place",
       "--- a/p.rs\n+++ b/p.rs\n@@ -1 +1 @@\n-a\n+b\n--- /dev/null\n+++ /dev/null\n@@ -5 +5 @@\n",
       {change("p.rs", {{1, 1}}, {{1, 1}})}},
      {"empty text", "", {}},
      {"text without headers", "hello\nworld", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default parse keeps no hunk bodies, just as change() sets none.
    std::vector<FileChange> got = parse_unified_diff(c.text);
    EXPECT_EQ(got, c.want) << show(got);
  }
}

TEST(ParseUnifiedDiff, ManyFilesKeepDiffOrder) {
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text += "--- a/f" + std::to_string(i) + ".rs\n+++ b/f" + std::to_string(i) + ".rs\n@@ -" +
            std::to_string(i + 1) + " +" + std::to_string(i + 1) + " @@\n-x\n+y\n";
  }
  std::vector<FileChange> got = parse_unified_diff(text);
  // ASSERT ends the test here, because indexing got below would run past its end with fewer
  // entries.
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].path, "f" + std::to_string(i) + ".rs");
    EXPECT_EQ(got[i].new_ranges, (Spans{{uint32_t(i + 1), uint32_t(i + 1)}}));
  }
}

// The new side rebuilt from a diff: the base with its hunks applied, or the hunks' own lines at
// their new-side numbers when there is no base.
TEST(ApplyHunks, Table) {
  // A base, which is absent when the old side is unknown, a diff for one file, and the text
  // apply_hunks must produce.
  struct Case {
    std::string_view name;
    std::optional<std::string_view> base;
    std::string diff;
    std::string want;
  };
  const std::string head = "--- a/x.py\n+++ b/x.py\n";
  const Case cases[] = {
      {"one line replaced", "a\nb\nc\n", head + "@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\n"},
      {"lines added after line 1", "a\nb\n", head + "@@ -1,0 +2,2 @@\n+x\n+y\n", "a\nx\ny\nb\n"},
      {"lines added at the top", "a\n", head + "@@ -0,0 +1 @@\n+x\n", "x\na\n"},
      {"lines removed", "a\nb\nc\nd\n", head + "@@ -2,2 +1,0 @@\n-b\n-c\n", "a\nd\n"},
      {"context lines kept", "a\nb\nc\n", head + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a\nB\nc\n"},
      {"two hunks", "1\n2\n3\n4\n5\n", head + "@@ -1 +1 @@\n-1\n+one\n@@ -4 +4 @@\n-4\n+four\n",
       "one\n2\n3\nfour\n5\n"},
      {"overlapping hunk left out", "1\n2\n3\n",
       head + "@@ -2 +2 @@\n-2\n+two\n@@ -1 +1 @@\n-1\n+one\n", "1\ntwo\n3\n"},
      {"base without a last line end", "a\nb", head + "@@ -1 +1 @@\n-a\n+A\n", "A\nb\n"},
      {"no base: the hunks' lines at their new numbers", std::nullopt,
       head + "@@ -2 +3 @@\n-b\n+B\n@@ -9,0 +6,2 @@\n+x\n+y\n", "\n\nB\n\n\nx\ny\n"},
      {"no base, added file", std::nullopt, "--- /dev/null\n+++ b/x.py\n@@ -0,0 +1,2 @@\n+a\n+b\n",
       "a\nb\n"},
      {"no base, a hunk that adds nothing", std::nullopt, head + "@@ -3 +2,0 @@\n-c\n", ""},
      {"no base, a hunk far down stops the padding", std::nullopt,
       head + "@@ -1 +1 @@\n-a\n+A\n@@ -4000000000 +4000000000 @@\n-z\n+Z\n", "A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // true keeps the hunk bodies that apply_hunks needs.
    std::vector<FileChange> changes = parse_unified_diff(c.diff, true);
    ASSERT_EQ(changes.size(), 1u);
    std::string got = apply_hunks(c.base, changes[0]);
    // The text is compared only over its first 200 bytes and the lengths are compared apart, so a
    // runaway output cannot flood the failure message.
    EXPECT_EQ(got.substr(0, 200), c.want.substr(0, 200));
    EXPECT_EQ(got.size(), c.want.size());
  }
  // Without bodies kept, a parse holds no hunks.
  EXPECT_TRUE(parse_unified_diff(head + "@@ -1 +1 @@\n-a\n+b\n")[0].hunks.empty());
}

TEST(ParseHunkSide, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  };
  // A missing count means 1. Leading signs are skipped, a sign after the comma is accepted and
  // text after a second comma is ignored. A start past 4294967295, a non-digit start, or a comma
  // with no digits after it gives nothing.
  const Case cases[] = {
      {"-10,2", std::make_pair(10u, 2u)},
      {"+7", std::make_pair(7u, 1u)},
      {"-0,0", std::make_pair(0u, 0u)},
      {"+3,0", std::make_pair(3u, 0u)},
      {"--+5,+6", std::make_pair(5u, 6u)},
      {"+1,2,9", std::make_pair(1u, 2u)},
      {"+4294967295,1", std::make_pair(4294967295u, 1u)},
      {"+4294967296", std::nullopt},
      {"-x,2", std::nullopt},
      {"-5,", std::nullopt},
      {"-5,-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hunk_side(c.text), c.want);
  }
}

TEST(StripDiffPrefix, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // Outer spaces and everything from a tab on are dropped, then one a/ or b/ prefix; c/ stays.
  // /dev/null, empty text and an empty quoted name give nothing. A quoted name loses only its
  // quotes, keeping its a/ and its backslash escape.
  const Case cases[] = {
      {"a/src/x.rs", "src/x.rs"},
      {"b/src/x.rs", "src/x.rs"},
      {"  b/x.rs\t2020-01-01 00:00  ", "x.rs"},
      {"/dev/null", std::nullopt},
      {"/dev/null\t1970-01-01", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"c/x.rs", "c/x.rs"},
      {"\"a/q\\tz.rs\"", "a/q\\tz.rs"},
      {"plain.txt", "plain.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_diff_prefix(c.text), c.want);
  }
}

}  // namespace
}  // namespace korvane::query
