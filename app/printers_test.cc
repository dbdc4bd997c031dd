/*
 * Checks the printed reports byte for byte: hit lists, name escaping, statistics, next steps,
 * indexing, hybrid, sync and embedding reports, and the padding helpers. Most tests are tables of
 * named cases run under SCOPED_TRACE, so a failing case names itself. The helpers hit and report
 * build records holding only the fields these reports read.
 */
#include "app/printers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane::app {
namespace {

SearchHit hit(std::string repo, std::string path, uint32_t line, uint32_t col, float score,
              std::string snippet) {
  SearchHit h;
  h.repo = std::move(repo);
  h.path = std::move(path);
  h.line = line;
  h.col = col;
  h.score = score;
  h.snippet = std::move(snippet);
  return h;
}

TEST(PrintersTest, Hits) {
  struct Case {
    std::string name;
    std::vector<SearchHit> hits;
    std::string want;
  };
  // In the widest-location case, 3.14159 prints as "3.14" and "r:a.rs:1:0" gets eight blanks to
  // reach 18 bytes. NaN and infinity keep their names, and -0.004 rounds to "-0.00". The forged
  // path's line feed shows as "\n", so one hit stays one line.
  const Case cases[] = {
      {"empty list prints nothing", {}, ""},
      {"scores line up after the widest location",
       {hit("r", "a.rs", 1, 0, 3.14159f, "fn a()"), hit("repo", "src/b.rs", 10, 4, 2.5f, "b")},
       // "r:a.rs:1:0" is 10 bytes, "repo:src/b.rs:10:4" 18.
       "r:a.rs:1:0          3.14  fn a()\n"
       "repo:src/b.rs:10:4  2.50  b\n"},
      {"width in bytes, padding in characters",
       {hit("r", "é.rs", 1, 0, 1, "x"), hit("r", "ab.rs", 1, 0, 1, "y")},
       // "r:é.rs:1:0" is 11 bytes and 10 characters: padded to 11 characters.
       "r:é.rs:1:0   1.00  x\n"
       "r:ab.rs:1:0  1.00  y\n"},
      {"snippet unchanged, non-finite scores",
       {hit("r", "p", 2, 3, NAN, "  a  "), hit("r", "p", 2, 3, INFINITY, ""),
        hit("r", "p", 2, 3, -0.004f, "z")},
       "r:p:2:3  NaN    a  \n"
       "r:p:2:3  inf  \n"
       "r:p:2:3  -0.00  z\n"},
      {"a name with a line feed cannot forge a hit line",
       {hit("r", "a.rs\nr:etc/passwd:1:0  9.99  root", 1, 0, 1, "x")},
       "r:a.rs\\nr:etc/passwd:1:0  9.99  root:1:0  1.00  x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_hits(c.hits), c.want);
  }
}

TEST(PrintersTest, PrintableName) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The NUL case needs the explicit length 13, or the string would end at the NUL. C2 A0 lies
  // outside C2 80..9F and is kept, a lone C2 at the end is kept, and a backslash is not doubled.
  const Case cases[] = {
      {"src/plain name é.rs", "src/plain name é.rs"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1B del\\x7F"},
      {"next\xc2\x85line \xc2\xa0kept", "next\\u{85}line \xc2\xa0kept"},
      {"cut\xc2", "cut\xc2"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(printable_name(c.name), c.want);
  }
}

TEST(PrintersTest, Stats) {
  EngineStats s;
  s.repos = {"b", "a"};
  s.doc_count = 3;
  s.total_raw_bytes = 100;
  s.shard_count = 2;
  s.cas_entries = 5;
  s.cas_bytes = 600;
  s.index_bytes = 70;
  // Repos print in the order given, not sorted.
  EXPECT_EQ(format_stats(s),
            "repos:           2\n"
            "  - b\n"
            "  - a\n"
            "docs:            3\n"
            "total raw bytes: 100\n"
            "shards:          2\n"
            "index bytes:     70\n"
            "cas entries:     5\n"
            "cas bytes:       600\n");
  // A default EngineStats prints every label with 0 and no repo lines.
  EXPECT_EQ(format_stats(EngineStats{}),
            "repos:           0\ndocs:            0\ntotal raw bytes: 0\nshards:          0\n"
            "index bytes:     0\ncas entries:     0\ncas bytes:       0\n");
}

TEST(PrintersTest, NextStepsAndCasStats) {
  EXPECT_EQ(format_next_steps("/d"),
            "\nready. try:\n"
            "  korvane search \"<identifier or words>\" --mode hybrid --data-dir /d\n"
            "  korvane mcp --data-dir /d      # for Claude Code / any MCP harness\n"
            "  korvane sync --data-dir /d     # keep it fresh (cron every 15 min)\n");
  EXPECT_EQ(format_cas_stats(0, 0), "cas entries: 0\ncas bytes:   0\n");
}

TEST(PrintersTest, Report) {
  ingest::IndexReport r;
  r.repo = "core";
  r.commit = "0123456789abcdef0123456789abcdef01234567";
  r.added = 3;
  r.deleted = 1;
  r.unchanged = 9;
  r.cas_hits = 2;
  r.cas_misses = 1;
  r.bytes = 4096;
  r.took_ms = 12;
  // The 40-character commit is cut to its first 12 characters.
  EXPECT_EQ(format_report(r),
            "repo 'core' @ 0123456789ab\n"
            "  docs:    3 added, 1 deleted, 9 unchanged\n"
            "  cas:     2 hits, 1 misses\n"
            "  bytes:   4096 indexed\n"
            "  elapsed: 12 ms\n");
  r.commit = "";  // a plain folder: nothing after the at sign and its blank
  // The first 15 characters are the whole first line: "@ " followed straight by the line feed.
  EXPECT_EQ(format_report(r).substr(0, 15), "repo 'core' @ \n");
  r.commit = "abc";
  // A commit shorter than 12 characters is printed whole.
  EXPECT_EQ(format_report(r).substr(0, 18), "repo 'core' @ abc\n");
}

ingest::IndexReport report(std::string repo, uint64_t added, uint64_t deleted, uint64_t unchanged,
                           uint64_t ms) {
  ingest::IndexReport r;
  r.repo = std::move(repo);
  // The commit is a fixed 40 characters, so the first line of the organisation report shows twelve
  // f characters.
  r.commit = "ffffffffffffffffffffffffffffffffffffffff";
  r.added = added;
  r.deleted = deleted;
  r.unchanged = unchanged;
  r.took_ms = ms;
  return r;
}

TEST(PrintersTest, HybridHits) {
  struct Case {
    std::string name;
    std::vector<HybridHitView> hits;
    std::string want;
    std::string_view fusion = "rrf";
  };
  // The positional order is hit, fused, lex_rank, bm25_rank, sem_rank, rerank_score: lex rank 1,
  // bm25 rank 2 and no semantic rank.
  HybridHitView lexical{
      hit("r", "a.rs", 1, 0, 1, "fn a"), 0.016393, 1, 2, std::nullopt, std::nullopt};
  // Only the semantic leg ranked this hit (3), and its three-line snippet prints with " / "
  // between the lines.
  HybridHitView semantic{hit("repo", "b.md", 10, 2, 0, "line one\nline two\nline three"),
                         0.5,
                         std::nullopt,
                         std::nullopt,
                         3,
                         std::nullopt};
  HybridHitView reranked = lexical;
  // 0.98765 at four decimals rounds to "0.9877".
  reranked.rerank_score = 0.98765;
  // In the two-hit case, "r:a.rs:1:0" is padded to the 14 bytes of "repo:b.md:10:2". In the last
  // case, the "\r\n" in the path prints as two escapes, which keeps the row on one line.
  const Case cases[] = {
      {"empty list", {}, ""},
      {"ranks, dashes, no rerank suffix, line feeds as slashes",
       {lexical, semantic},
       "r:a.rs:1:0      rrf 0.0164  lex 1  sem -  fn a\n"
       "repo:b.md:10:2  rrf 0.5000  lex -  sem 3  line one / line two / line three\n"},
      {"rerank suffix", {reranked}, "r:a.rs:1:0  rrf 0.0164  lex 1  sem -  rerank 0.9877  fn a\n"},
      {"the score named after its fusion",
       {lexical},
       "r:a.rs:1:0  combmnz 0.0164  lex 1  sem -  fn a\n",
       "combmnz"},
      {"control characters of a name escaped",
       {{hit("r", "x\r\ny.rs", 1, 0, 1, "fn a"), 0.5, 1, 1, 1, std::nullopt}},
       "r:x\\r\\ny.rs:1:0  rrf 0.5000  lex 1  sem 1  fn a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_hybrid_hits(c.hits, c.fusion), c.want);
  }
}

TEST(PrintersTest, SyncReports) {
  // The summary adds up across repositories, so 10 and 7 unchanged give 17, and the skipped count
  // comes from the view, not from the reports.
  SyncReportView clean{"~/code", {report("alpha", 3, 1, 10, 25), report("b", 0, 0, 7, 4)}, {}, 2};
  EXPECT_EQ(format_sync_report(clean),
            "~/code: 2 repos (2 skipped), 3 files added, 1 deleted, 17 unchanged\n"
            "  alpha                        +3 -1 =10  25 ms\n"
            "  b                            +0 -0 =7  4 ms\n");
  // With no reports, the summary still prints zero counts, then the FAILED count and one line per
  // failure.
  SyncReportView failed{"github:acme", {}, {{"x", "clone failed"}, {"y", "boom: cause"}}, 0};
  EXPECT_EQ(format_sync_report(failed),
            "github:acme: 0 repos (0 skipped), 0 files added, 0 deleted, 0 unchanged, 2 FAILED\n"
            "  FAILED x: clone failed\n"
            "  FAILED y: boom: cause\n");

  // Here the failures come right after the counts, and each repository gets the full text of
  // format_report.
  OrgSyncReportView org{5, 3, 1, {{"z", "no"}}, {report("alpha", 1, 0, 0, 9)}};
  EXPECT_EQ(format_org_sync_report(org),
            "org sync: 5 listed, 3 cloned/updated, 1 skipped\n"
            "  FAILED z: no\n"
            "repo 'alpha' @ ffffffffffff\n"
            "  docs:    1 added, 0 deleted, 0 unchanged\n"
            "  cas:     0 hits, 0 misses\n"
            "  bytes:   0 indexed\n"
            "  elapsed: 9 ms\n");
}

TEST(PrintersTest, EmbedReports) {
  const std::string heading =
      "repo                      chunks cas_hits cas_misses embedded     ms\n";
  // The heading is printed even with no rows, and then no build line follows.
  EXPECT_EQ(format_embed_reports({}), heading);
  // The build line takes 42 from the first row; the 0 of "b" is not shown.
  EXPECT_EQ(format_embed_reports({{"alpha", 120, 100, 20, 20, 1500, 42}, {"b", 1, 0, 1, 1, 3, 0}}),
            heading +
                "alpha                        120      100         20       20   1500\n"
                "b                              1        0          1        1      3\n"
                "index build (vec + bm25, once for all repos above): 42 ms\n");
}

TEST(PrintersTest, Padding) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
  EXPECT_EQ(pad_left("7", 3), "  7");
  // "é" is two bytes but one character, so it gets two blanks.
  EXPECT_EQ(pad_left("é", 3), "  é");
  EXPECT_EQ(fixed(0.016393, 4), "0.0164");
  EXPECT_EQ(fixed(-INFINITY, 2), "-inf");
}

}  // namespace
}  // namespace korvane::app
