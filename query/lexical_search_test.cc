/*
 * Tests for the lexical search engine: the sorted intersection of document addresses, candidate
 * selection from trigrams and from the literals inside regex patterns, case handling, the cuts and
 * caps a search applies, score order, filters, shadowed documents, results that do not depend on
 * thread count, and reporting of a damaged symbol map. The SearchTest fixture writes each inner
 * list of test documents as one shard in a temporary directory, opens an Engine over it, and run()
 * parses a query text and passes it to search_with_cap_lines. A test must call build before run or
 * any engine_ call, because engine_ stays null until then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "core/finishes_within.h"
#include "core/parallel.h"
#include "index/shard_damage_testing.h"
#include "query/engine.h"
#include "query/test_index.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::TestDoc;
using testing::write_test_shard;

// Builds an address from a shard index and a document number within that shard.
DocAddr A(size_t s, uint32_t d) { return DocAddr{s, d}; }

TEST(GallopingIntersect, Table) {
  struct Case {
    std::string_view name;
    std::vector<DocAddr> a, b, want;
  };
  std::vector<DocAddr> longer;
  // Yields 1000 sorted addresses: i / 300 gives shards 0 to 3, so shards 0 to 2 hold docs 0 to 299
  // and shard 3 holds only docs 0 to 99 (i = 999 gives A(3, 99)); A(9, 0) in the short list is
  // therefore absent from it.
  for (uint32_t i = 0; i < 1000; ++i) longer.push_back(A(i / 300, i % 300));
  // Every input list is sorted by shard first, then document, as the "shard index orders first"
  // case shows: A(0, 9) sorts before A(1, 0) and so meets nothing in the right list.
  const Case cases[] = {
      {"empty left", {}, {A(0, 1)}, {}},
      {"empty right", {A(0, 1)}, {}, {}},
      {"disjoint", {A(0, 1), A(0, 3)}, {A(0, 2), A(0, 4)}, {}},
      {"equal", {A(0, 1), A(1, 0)}, {A(0, 1), A(1, 0)}, {A(0, 1), A(1, 0)}},
      {"shard index orders first", {A(0, 9), A(1, 0)}, {A(1, 0), A(1, 9)}, {A(1, 0)}},
      {"short against long",
       {A(0, 5), A(1, 7), A(3, 99), A(9, 0)},
       longer,
       {A(0, 5), A(1, 7), A(3, 99)}},
      {"long against short",
       longer,
       {A(0, 0), A(0, 299), A(3, 99)},
       {A(0, 0), A(0, 299), A(3, 99)}},
      {"first and last of long", {A(0, 0), A(3, 99)}, longer, {A(0, 0), A(3, 99)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases cover both argument orders, because the intersection must come out the same
    // whichever side is the short one.
    EXPECT_EQ(galloping_intersect(c.a, c.b), c.want);
  }
}

// One shard per call, docs in the given order.
class SearchTest : public ::testing::Test {
 protected:
  void build(const std::vector<std::vector<TestDoc>>& shards) {
    std::string dir = tmp_.sub("shards");
    // Each later shard gets a smaller created value, so the first shard listed is the newest;
    // ShadowedDocumentsAreNotSearched relies on the first shard's document hiding a later one with
    // the same repo and path.
    uint64_t created = 1000;
    for (const auto& docs : shards) write_test_shard(dir, docs, created--);
    auto e = Engine::open(tmp_.path());
    // ASSERT in a void helper only returns from build, so on failure engine_ stays null and the
    // test's later calls must not be reached.
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    engine_ = std::move(e).value();
  }
  SearchResult run(std::string_view text, size_t limit = 100, size_t max_docs = kDefaultMaxDocs,
                   size_t cap_lines = 1) {
    auto q = parse(text);
    EXPECT_TRUE(q.ok()) << text;
    // Returning an empty result on a parse failure lets the case fail through the EXPECT above
    // instead of dereferencing an error.
    if (!q.ok()) return {};
    return engine_->search_with_cap_lines(*q, limit, max_docs, cap_lines);
  }
  // Collecting into a set drops hit order and collapses several hits from one document into one
  // path.
  static std::set<std::string> paths(const SearchResult& r) {
    std::set<std::string> out;
    for (const SearchHit& h : r.hits) out.insert(h.path);
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

// Lowercase literals match without regard to case, while any uppercase letter or case:yes makes
// the match exact; "none.txt" is reached only by the two-byte "ab", whose lack of a trigram forces
// a scan of every document.
TEST_F(SearchTest, LiteralCandidatesAndCase) {
  build({{{"r", "lower.txt", "xx abc yy\n"},
          {"r", "upper.txt", "ABC\n"},
          {"r", "mixed.txt", "line one\nzz aBc\n"},
          {"r", "none.txt", "ab c\n"}}});
  struct Case {
    std::string_view query;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"abc", {"lower.txt", "upper.txt", "mixed.txt"}},
      {"case:yes abc", {"lower.txt"}},
      {"ABC", {"upper.txt"}},
      {"aBc", {"mixed.txt"}},
      {"abd", {}},                                                  // a trigram no shard holds
      {"ab", {"lower.txt", "upper.txt", "mixed.txt", "none.txt"}},  // no trigram: scan
      {"AB", {"upper.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SearchResult r = run(c.query);
    EXPECT_EQ(paths(r), c.want);
    EXPECT_FALSE(r.truncated);
  }
  SearchResult r = run("abc");
  for (const SearchHit& h : r.hits) {
    EXPECT_EQ(h.repo, "r");
    EXPECT_EQ(h.lang, Lang::kText);
    if (h.path == "mixed.txt") {
      // Lines count from 1, but col 3 is the byte offset of "aBc" in "zz aBc" counted from 0; the
      // snippet is the matching line without its newline.
      EXPECT_EQ(h.line, 2u);
      EXPECT_EQ(h.col, 3u);
      EXPECT_EQ(h.snippet, "zz aBc");
    }
  }
}

TEST_F(SearchTest, EveryTermMustOccur) {
  build({{{"r", "both.rs", "let foo = 1;\nlet bar = foo;\n"},
          {"r", "foo_only.rs", std::string(50, '\n') + "foo foo foo foo\n"},
          {"r", "bar_only.rs", "bar\n"}}});
  EXPECT_EQ(paths(run("foo bar")), std::set<std::string>{"both.rs"});
  SearchResult r = run("foo bar");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].line, 2u);  // the line holding both terms
  // A literal and a pattern: only documents in both candidate lists.
  EXPECT_EQ(paths(run("foo /ba[r]/")), std::set<std::string>{"both.rs"});
  // The space sits inside the slashes, so this is one pattern needing "foo foo", which only
  // foo_only.rs contains.
  EXPECT_EQ(paths(run("/fo+ foo/")), std::set<std::string>{"foo_only.rs"});
}

// A pattern that turns case-insensitivity on must not have its candidates narrowed by the
// case-exact trigrams of its literals, or upper.txt would be lost.
TEST_F(SearchTest, CaseInsensitiveRegexIsNotRestrictedByLiterals) {
  build({{{"r", "upper.txt", "SELECT FROM users\n"},
          {"r", "lower.txt", "select from users\n"},
          {"r", "other.txt", "nothing\n"}}});
  struct Case {
    std::string_view query;
    std::set<std::string> want;
  };
  // In "(?i:select) from" the flag covers only the group, so the trailing " from" stays case-exact
  // and upper.txt with "FROM" fails.
  const Case cases[] = {
      {"/select from/", {"lower.txt"}},
      {"/(?i)select from/", {"upper.txt", "lower.txt"}},
      // Flag groups that turn i on without the text "(?i".
      {"/(?mi)select from/", {"upper.txt", "lower.txt"}},
      {"/(?m:(?si:select from))/", {"upper.txt", "lower.txt"}},
      {"/(?i:select) from/", {"lower.txt"}},
      {"/(?sm)(?ix)select\\ from/", {"upper.txt", "lower.txt"}},
      // Turning i off keeps the pattern case-sensitive.
      {"/(?-i)select from/", {"lower.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(paths(run(c.query)), c.want);
  }
}

// Patterns whose literal is not at their start: with more documents than the verification cap,
// a scan would stop before the matching document; the inner literals select it directly.
TEST_F(SearchTest, InnerLiteralsSelectCandidates) {
  // 2100 filler documents come before the two that match, so a scan in document order would reach
  // its verification cap before it gets to them.
  std::vector<TestDoc> docs;
  for (int i = 0; i < 2100; ++i) {
    docs.push_back(
        {"r", "f" + std::to_string(10000 + i) + ".txt", "filler text " + std::to_string(i) + "\n"});
  }
  docs.push_back({"r", "z1.txt", "go test ./server_test.go\n"});
  docs.push_back({"r", "z2.txt", "// ToDo: axxxy\n"});
  build({docs});
  struct Case {
    std::string_view query;
    std::set<std::string> want;
    size_t candidates;
  };
  // Each expected candidate count of 1 shows that the inner literal alone chose the document; the
  // last case shows that a literal no document holds leaves zero candidates rather than falling
  // back to a scan.
  const Case cases[] = {
      {"/\\w+_test\\.go/", {"z1.txt"}, 1},
      {"/[a-z]+_test\\.go/", {"z1.txt"}, 1},
      {"/xx+y/", {"z2.txt"}, 1},
      {"/(?i)todo:/", {"z2.txt"}, 1},
      {"/\\s(?:TODO|ToDo|todo)\\b/", {"z2.txt"}, 1},
      {"/\\w+_nowhere/", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = parse(c.query);
    ASSERT_TRUE(q.ok());
    SearchStats st;
    SearchResult r = engine_->search_with_cap_lines(*q, 100, kDefaultMaxDocs, 1, &st);
    EXPECT_EQ(paths(r), c.want);
    EXPECT_FALSE(r.truncated);
    EXPECT_FALSE(st.scanned);
    EXPECT_EQ(st.candidates, c.candidates);
  }
  // A pattern without any literal of three bytes still scans, and says it was cut.
  SearchStats st;
  // The longest literal of "/x+y/" is "xy", two bytes, so no trigram applies and the scan over
  // 2102 documents hits the cap.
  SearchResult r = engine_->search_with_cap_lines(*parse("/x+y/"), 100, kDefaultMaxDocs, 1, &st);
  EXPECT_TRUE(st.scanned);
  EXPECT_TRUE(r.truncated);
}

// An alternation's candidates are the union of each branch's trigram matches, so all five named
// files must survive.
TEST_F(SearchTest, RegexAlternativesAreAllCandidates) {
  build({{{"r", "a.txt", "alpha\n"},
          {"r", "b.txt", "bravo\n"},
          {"r", "c.txt", "charlie\n"},
          {"r", "d.txt", "delta\n"},
          {"r", "e.txt", "echo\n"},
          {"r", "f.txt", "foxtrot\n"}}});
  EXPECT_EQ(paths(run("/alpha|bravo|charlie|delta|echo/")),
            (std::set<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
  // A pattern with a literal too short for a trigram restricts nothing.
  EXPECT_EQ(paths(run("/ec|foxtrot/")), (std::set<std::string>{"e.txt", "f.txt"}));
}

TEST_F(SearchTest, CutsAndCaps) {
  std::string multi = "foo 1\nfoo 2\nbar\nfoo 4\nfoo 5\n";
  build({{{"r", "a.txt", multi}, {"r", "b.txt", "foo\n"}, {"r", "c.txt", "nothing\n"}}});
  // max_docs 0: nothing verified, truncated since candidates passed the filters.
  SearchResult r = run("foo", 100, 0);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_TRUE(r.truncated);
  // limit 0: no hits, truncated because some were found.
  r = run("foo", 0);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_TRUE(r.truncated);
  // With limit 0 a query that finds nothing is not marked truncated, since no hit was dropped.
  r = run("zzzz", 0);
  EXPECT_FALSE(r.truncated);
  // Two documents match, so a limit of 1 keeps one hit and marks the cut.
  r = run("foo", 1);
  EXPECT_EQ(r.hits.size(), 1u);
  EXPECT_TRUE(r.truncated);

  struct Case {
    size_t cap;
    std::vector<uint32_t> a_lines;
  };
  const Case caps[] = {{0, {1}}, {1, {1}}, {3, {1, 2, 4}}, {SIZE_MAX, {1, 2, 4, 5}}};
  for (const Case& c : caps) {
    SCOPED_TRACE(c.cap);
    r = run("foo", 100, kDefaultMaxDocs, c.cap);
    std::vector<uint32_t> lines;
    for (const SearchHit& h : r.hits) {
      if (h.path == "a.txt") lines.push_back(h.line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.a_lines);
    // The line cap is the caller's own choice, so limiting lines per document never sets
    // truncated.
    EXPECT_FALSE(r.truncated);
  }
  // Huge limits and caps from outside never wrap into small ones.
  r = run("foo", SIZE_MAX, SIZE_MAX, SIZE_MAX);
  // Five hits: four lines of a.txt plus one of b.txt.
  EXPECT_EQ(r.hits.size(), 5u);
}

// Which cut a search made, for answers that say what would complete them: candidates left
// unverified (by a scan no term narrowed, or among the candidates of a literal) or hits past the
// limit.
TEST_F(SearchTest, CutsSayWhatWasCut) {
  // foo has trigrams, so it narrows candidates; "q1" has only two bytes and "/q\dz/" no three-byte
  // literal, so both of those scan.
  build({{{"r", "a.txt", "foo q1z\n"}, {"r", "b.txt", "foo q2z\n"}, {"r", "c.txt", "foo\n"}}});
  struct Case {
    std::string_view name;
    std::string query;
    size_t limit, max_docs;
    bool truncated, docs_cut, scanned, hits_cut;
    size_t docs_searched;
  };
  // docs_searched counts documents actually verified: with max_docs 1 a scan stops after one, and
  // an uncut scan of three documents still reports scanned while leaving truncated false.
  const Case cases[] = {
      {"nothing cut", "foo", 100, 100, false, false, false, false, 3},
      {"scan without a literal of 3 bytes", "/q\\dz/", 100, 1, true, true, true, false, 1},
      {"scan of a short literal", "q1", 100, 2, true, true, true, false, 2},
      {"scan that needs no cut", "/q\\dz/", 100, 100, false, false, true, false, 3},
      {"candidates of a literal", "foo", 100, 2, true, true, false, false, 2},
      {"hits past the limit", "foo", 2, 100, true, false, false, true, 3},
      {"both", "/q\\dz/", 0, 1, true, true, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchResult r = run(c.query, c.limit, c.max_docs);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.docs_cut, c.docs_cut);
    EXPECT_EQ(r.scanned, c.scanned);
    EXPECT_EQ(r.hits_cut, c.hits_cut);
    EXPECT_EQ(r.docs_searched, c.docs_searched);
  }
}

TEST_F(SearchTest, ScanStopsAfterByteBudget) {
  // Recorded sizes stand in for large contents: 40 MiB, then 80 MiB gathered, then the scan
  // stops at the next passing document.
  const uint32_t big = 40u << 20;
  // Every document records a size of 40 MiB regardless of its short content, so the byte budget is
  // used up after a.txt and b.txt.
  build({{{"r", "a.txt", "xy 1\n", {}, Lang::kUnknown, big},
          {"r", "b.txt", "xy 2\n", {}, Lang::kUnknown, big},
          {"r", "skip.rs", "xy 3\n", {}, Lang::kUnknown, big},
          {"r", "c.txt", "xy 4\n", {}, Lang::kUnknown, big}}});
  SearchResult r = run("xy");
  EXPECT_EQ(paths(r), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.docs_cut && r.scanned);
  EXPECT_EQ(r.docs_searched, 2u);
  // Documents failing the filters cost nothing from the budget.
  r = run("xy path:.rs");
  EXPECT_EQ(paths(r), std::set<std::string>{"skip.rs"});
  EXPECT_FALSE(r.truncated);
}

TEST_F(SearchTest, VerificationStopsOnceItsTimeIsSpent) {
  // 40 documents: sequential and parallel verification alike.
  std::vector<TestDoc> docs;
  for (int i = 0; i < 40; ++i) {
    docs.push_back({"r", "f" + std::to_string(i) + ".rs", "fn open_file() {}\n"});
  }
  build({docs});
  // The three queries take different routes (a regex with a literal prefix, a plain literal, a
  // case-insensitive regex), and each must honour the time budget.
  for (std::string_view query : {"/open_\\w+/", "open_file", "/(?i)OPEN/"}) {
    SCOPED_TRACE(query);
    SearchResult whole = run(query);
    EXPECT_EQ(whole.hits.size(), 40u);
    EXPECT_FALSE(whole.truncated);
    EXPECT_FALSE(whole.out_of_time);
    // A zero budget leaves no time for any verification, so no document is checked and the result
    // reports out_of_time.
    engine_->set_verify_time_budget(std::chrono::seconds(0));
    SearchResult none = run(query);
    EXPECT_TRUE(none.hits.empty());
    EXPECT_TRUE(none.truncated);
    EXPECT_TRUE(none.out_of_time);
    // The budget is an engine setting, so it must be restored before the next query, whose full
    // run expects all 40 hits.
    engine_->set_verify_time_budget(kVerifyTimeBudget);
  }
}

TEST_F(SearchTest, CostlyPatternsAreAnsweredInBoundedTimeOverAWholeIndex) {
  // Some 5 MB of code in 320 documents, every one a candidate of these patterns (no literal).
  std::string body;
  // Repeating the line to at least 16 KiB in each of 320 documents gives the stated size of about
  // 5 MB.
  while (body.size() < (16u << 10)) {
    body += "    let total = items.iter().map(|x| x.size * 2).sum::<u64>(); // h\xC3\xA9\n";
  }
  std::vector<TestDoc> docs;
  for (int i = 0; i < 320; ++i) docs.push_back({"r", "f" + std::to_string(i) + ".rs", body});
  build({docs});
  struct Case {
    std::string_view pattern;
    bool found;
  };
  // Patterns built on ".*" succeed on any line because ".*" may match empty; "(.+){1000}" needs
  // 1000 characters on one line and "(.*x){300}" needs 300 x characters on one line, and no line
  // of the body is that long.
  const Case cases[] = {
      {"(.*){1000}", true},       {"(.+){1000}", false},   {"((.*){10}){100}", true},
      {"(((.*)*)*){1000}", true}, {"(?s:.*){1000}", true}, {"(.*x){300}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    SearchResult r;
    // A watchdog, not a timing: before the DFAs had room this took minutes.
    finishes_within(std::chrono::seconds(120), std::string(c.pattern),
                    [&] { r = run("/" + std::string(c.pattern) + "/"); });
    // Only whether some hit exists is checked, not where, because the patterns can match at many
    // points.
    EXPECT_EQ(!r.hits.empty(), c.found);
  }
}

TEST_F(SearchTest, CostlyPatternsAreRefusedBeforeAnyWork) {
  build({{{"r", "a.rs", "fn a() {}\n"}}});
  // Each pattern expands past the regex library's compiled size limit, so parse rejects it before
  // any search begins.
  for (std::string_view pattern : {"a{1000}{1000}", "(\\w*){500}", "\\w{50}", "(\\w*){60}"}) {
    SCOPED_TRACE(pattern);
    Result<Query> q = parse("/" + std::string(pattern) + "/");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "invalid regex /" + std::string(pattern) +
                                       "/: Compiled regex exceeds size limit of 1048576 bytes.");
  }
}

TEST_F(SearchTest, WorkCounters) {
  build({{{"r", "a.txt", "foo\n"}, {"r", "b.txt", "foo\n"}, {"r", "c.txt", "bar\n"}}});
  auto q = parse("foo");
  SearchStats st;
  // max_docs 1 lets only one of the two foo candidates be verified, which is what separates the
  // candidates and verified counters.
  engine_->search_with_cap_lines(*q, 10, 1, 1, &st);
  EXPECT_EQ(st.candidates, 2u);
  EXPECT_EQ(st.verified, 1u);
  EXPECT_FALSE(st.scanned);
  // "fo" has no trigram, so every document is a candidate of the scan and, under the default cap,
  // all three are verified.
  q = parse("fo");
  engine_->search_with_cap_lines(*q, 10, kDefaultMaxDocs, 1, &st);
  EXPECT_EQ(st.candidates, 3u);
  EXPECT_EQ(st.verified, 3u);
  EXPECT_TRUE(st.scanned);
}

TEST_F(SearchTest, TermOccurrenceLimitMarksTruncated) {
  std::string many;
  // 300 occurrences in one document exceed the occurrence cap, so lines past it are lost even
  // though the line cap of 1000 would admit them.
  for (int i = 0; i < 300; ++i) many += "needle\n";
  build({{{"r", "many.txt", many}, {"r", "few.txt", "needle\nneedle\n"}}});
  SearchResult r = run("needle", 1000, kDefaultMaxDocs, 1000);
  size_t many_hits = 0;
  for (const SearchHit& h : r.hits) many_hits += h.path == "many.txt";
  EXPECT_EQ(many_hits, 256u);  // tf is capped at 256 occurrences
  EXPECT_TRUE(r.truncated);
  // With one line per document nothing is lost.
  EXPECT_FALSE(run("needle", 1000, kDefaultMaxDocs, 1).truncated);
  // A line cap below the occurrence limit is the caller's own cut.
  EXPECT_FALSE(run("needle", 1000, kDefaultMaxDocs, 10).truncated);
}

TEST_F(SearchTest, ScoreOrder) {
  // The symbol record names "parse" as a definition, and only c/defs.txt carries it.
  SymbolRec def{"parse", SymbolKind::kFn, 1, 3, ""};
  build({{{"r", "b/one.txt", "call parse here\n"},
          {"r", "a/two.txt", "call parse here\n"},
          {"r", "c/defs.txt", "call parse here\n", {def}},
          {"r", "src/parse.txt", "call parse here\n"}}});
  // The four documents have identical content, so their scores differ only by the path and
  // definition boosts.
  SearchResult r = run("parse");
  ASSERT_EQ(r.hits.size(), 4u);
  // Path boost (x5) over definition boost (x2.5) over equal documents ordered by path.
  EXPECT_EQ(r.hits[0].path, "src/parse.txt");
  EXPECT_EQ(r.hits[1].path, "c/defs.txt");
  EXPECT_EQ(r.hits[2].path, "a/two.txt");
  EXPECT_EQ(r.hits[3].path, "b/one.txt");
  EXPECT_FLOAT_EQ(r.hits[0].score, r.hits[2].score * 5);
  EXPECT_FLOAT_EQ(r.hits[1].score, r.hits[2].score * 2.5f);
  // Exact equality is meant: equal documents get the same score, and only path order separates
  // a/two.txt from b/one.txt.
  EXPECT_EQ(r.hits[2].score, r.hits[3].score);

  // Definition names compare exactly: "Parse" earns no definition boost.
  r = run("case:no Parse");
  ASSERT_EQ(r.hits.size(), 4u);
  EXPECT_EQ(r.hits[0].path, "src/parse.txt");
  EXPECT_EQ(r.hits[1].path, "a/two.txt");
  EXPECT_EQ(r.hits[1].score, r.hits[2].score);
}

TEST_F(SearchTest, EqualScoresByRepoPathLine) {
  // Two shards are built, and alpha/a.txt lives in the second; the expected order shows that equal
  // scores sort by repo, then path, then line, whatever the shard.
  build({{{"zeta", "a.txt", "tok\nx\ntok\n"}, {"alpha", "b.txt", "tok\nx\ntok\n"}},
         {{"alpha", "a.txt", "tok\nx\ntok\n"}}});
  // A line cap of 5 admits both tok lines (1 and 3) of each document.
  SearchResult r = run("tok", 100, kDefaultMaxDocs, 5);
  std::vector<std::tuple<std::string, std::string, uint32_t>> got;
  for (const SearchHit& h : r.hits) got.emplace_back(h.repo, h.path, h.line);
  std::vector<std::tuple<std::string, std::string, uint32_t>> want{
      {"alpha", "a.txt", 1}, {"alpha", "a.txt", 3}, {"alpha", "b.txt", 1},
      {"alpha", "b.txt", 3}, {"zeta", "a.txt", 1},  {"zeta", "a.txt", 3}};
  EXPECT_EQ(got, want);
}

TEST_F(SearchTest, Filters) {
  build({{{"web", "src/app.rs", "token\n"},
          {"web", "tests/app.py", "token\n"},
          {"api", "src/api.go", "token\n"}}});
  struct Case {
    std::string_view query;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"token repo:WEB", {"src/app.rs", "tests/app.py"}},
      {"token lang:python", {"tests/app.py"}},
      {"token path:SRC/", {"src/app.rs", "src/api.go"}},
      {"token path:tests|api.go", {"tests/app.py", "src/api.go"}},
      {"token path:", {}},
      {"to repo:api", {"src/api.go"}},  // unrestricted scan applies the filters too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(paths(run(c.query)), c.want);
  }
}

TEST_F(SearchTest, ShadowedDocumentsAreNotSearched) {
  // The first shard listed is the newest, so its a.txt hides the stale copy in the second shard.
  build({{{"r", "a.txt", "fresh text\n"}}, {{"r", "a.txt", "stale text\n"}}});
  EXPECT_TRUE(run("stale").hits.empty());
  EXPECT_TRUE(run("st").hits.empty());  // the scan sees only visible documents
  EXPECT_EQ(run("fresh").hits.size(), 1u);
}

TEST_F(SearchTest, ResultsDoNotDependOnThreads) {
  std::vector<TestDoc> docs;
  for (int i = 0; i < 64; ++i) {
    std::string body;
    // Documents carry 1 to 7 matching lines, the count varying with i % 7, and the repos
    // alternate, so hits have uneven scores and mixed order keys.
    for (int k = 0; k <= i % 7; ++k) body += "some shared_word " + std::to_string(k) + "\n";
    body += "tail " + std::to_string(i) + "\n";
    docs.push_back({i % 2 ? "r1" : "r2", "f" + std::to_string(i) + ".txt", body});
  }
  build({docs});
  auto q = parse("shared_word /s[a-z]+d/");
  ASSERT_TRUE(q.ok());
  // A limit of 40 cuts the hits, so equal lists also show that the cut falls at the same hit with
  // one thread as with many.
  SearchResult many = engine_->search_with_cap_lines(*q, 40, kDefaultMaxDocs, 3);
  SearchResult one;
  // The single-thread arena forces sequential verification, which is compared against the default
  // parallel run.
  parallel::Arena arena(1);
  arena.execute([&] { one = engine_->search_with_cap_lines(*q, 40, kDefaultMaxDocs, 3); });
  ASSERT_EQ(many.hits.size(), 40u);
  ASSERT_EQ(one.hits.size(), many.hits.size());
  for (size_t i = 0; i < one.hits.size(); ++i) {
    EXPECT_EQ(one.hits[i].path, many.hits[i].path);
    EXPECT_EQ(one.hits[i].line, many.hits[i].line);
    EXPECT_EQ(one.hits[i].score, many.hits[i].score);
  }
  EXPECT_EQ(one.truncated, many.truncated);
}

// The same candidates whether the lists' lengths are read through the file (first, before any
// list is cached) or from the mapping.
TEST_F(SearchTest, GramCandidates) {
  build({{{"r", "a.txt", "Hello World\n"}, {"r", "b.txt", "hello world\n"}}});
  // The file-read pass must come first, before any list has been cached, or it would not exercise
  // reading the lengths through the files.
  for (const bool through_files : {true, false}) {
    SCOPED_TRACE(through_files);
    engine_->read_lengths_through_files(through_files);
    // Two bytes hold no trigram, so there is no candidate list at all, unlike "hellx" below, whose
    // empty list means no document.
    EXPECT_FALSE(engine_->gram_candidates("he", true).has_value());
    // false requests an exact-case match, so only b.txt, with lowercase "hello", qualifies; true
    // admits both documents.
    auto c = engine_->gram_candidates("hello", false);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, (std::vector<DocAddr>{A(0, 1)}));
    c = engine_->gram_candidates("HELLO WORLD", true);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, (std::vector<DocAddr>{A(0, 0), A(0, 1)}));
    c = engine_->gram_candidates("hellx", true);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->empty());
  }
}

// A damaged symbol map is met by every literal search over visible documents, whether its
// trigrams leave candidates or not; with nothing visible the map is not read.
TEST_F(SearchTest, DamagedSymbolMapIsReportedWithOrWithoutCandidates) {
  // "abcd" has a candidate, "abcde" spans trigrams that no single document holds together, and
  // "zzzz" matches nothing.
  const std::string queries[] = {"abcd", "abcde", "zzzz"};  // candidates, none shared, absent
  build({{{"r", "a.txt", "abcd\n"}, {"r", "b.txt", "bcde\n"}}});
  for (const std::string& q : queries) EXPECT_FALSE(run(q).unreadable.has_value()) << q;
  // The engine is released before the shard file is overwritten and reopened, so the damaged file
  // is the one the new engine reads.
  engine_.reset();
  std::string shard;
  // The directory holds one shard, so the loop leaves shard naming that file.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.sub("shards")))
    shard = e.path().string();
  ASSERT_TRUE(index::testing::overwrite_section(shard, index::section::kSymbols));
  auto damaged = Engine::open(tmp_.path());
  ASSERT_TRUE(damaged.ok()) << damaged.error().to_string();
  engine_ = std::move(damaged).value();
  for (const std::string& q : queries) {
    SearchResult r = run(q);
    ASSERT_TRUE(r.unreadable.has_value()) << q;
    // The error must name the damaged shard file.
    EXPECT_NE(r.unreadable->to_string().find(shard), std::string::npos) << q;
  }
  // Every document deleted: nothing is visible and the map is not looked at.
  engine_.reset();
  {
    // The shard set is opened in its own scope so that it is closed before the engine reopens the
    // directory.
    auto set = index::ShardSet::open_dir(tmp_.sub("shards"));
    ASSERT_TRUE(set.ok());
    // Documents 0 and 1 are both documents of the only shard, so none is left visible.
    const uint32_t both[] = {0, 1};
    ASSERT_TRUE(set->shard_mut(0).delete_docs(both).ok());
  }
  auto emptied = Engine::open(tmp_.path());
  ASSERT_TRUE(emptied.ok());
  engine_ = std::move(emptied).value();
  for (const std::string& q : queries) EXPECT_FALSE(run(q).unreadable.has_value()) << q;
}

TEST_F(SearchTest, VerifyDocLinesOutOfRange) {
  build({{{"r", "a.txt", "abc\n"}}});
  auto q = parse("abc");
  VerifyContext ctx;
  ctx.query = &*q;
  // The only shard holds a single document, so 3 in the first position and 7 in the second are
  // both out of range and yield no value.
  EXPECT_FALSE(engine_->verify_doc_lines(ctx, 3, 0, 1).has_value());
  EXPECT_FALSE(engine_->verify_doc_lines(ctx, 0, 7, 1).has_value());
  auto hits = engine_->verify_doc_lines(ctx, 0, 0, 1);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].snippet, "abc");
}

TEST(SearchResultJson, Keys) {
  SearchResult r;
  r.took_ms = 3;
  r.truncated = true;
  // With the other fields at their defaults only these three keys appear, in this order.
  EXPECT_EQ(dump_json(to_json(r)), R"({"hits":[],"took_ms":3,"truncated":true})");
}

}  // namespace
}  // namespace korvane::query
