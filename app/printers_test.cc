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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_hits(c.hits), c.want);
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
  EXPECT_EQ(format_report(r),
            "repo 'core' @ 0123456789ab\n"
            "  docs:    3 added, 1 deleted, 9 unchanged\n"
            "  cas:     2 hits, 1 misses\n"
            "  bytes:   4096 indexed\n"
            "  elapsed: 12 ms\n");
  r.commit = "";  // a plain folder: nothing after the at sign and its blank
  EXPECT_EQ(format_report(r).substr(0, 15), "repo 'core' @ \n");
  r.commit = "abc";
  EXPECT_EQ(format_report(r).substr(0, 18), "repo 'core' @ abc\n");
}

TEST(PrintersTest, Padding) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
  EXPECT_EQ(pad_left("7", 3), "  7");
  EXPECT_EQ(pad_left("é", 3), "  é");
  EXPECT_EQ(fixed(0.016393, 4), "0.0164");
  EXPECT_EQ(fixed(-INFINITY, 2), "-inf");
}

}  // namespace
}  // namespace korvane::app
