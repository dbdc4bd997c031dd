/*
 * Checks the scoring helpers against worked cases: the BM25 formula and the directions it moves
 * in, the line rating of best_position, the path boost, the hits chosen for each cap, and the
 * order of hit lists including NaN and signed zeros.
 */
#include "query/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::query {
namespace {

// Sets exactly the four fields that hit_before compares.
SearchHit hit(float score, std::string repo, std::string path, uint32_t line) {
  SearchHit h;
  h.score = score;
  h.repo = std::move(repo);
  h.path = std::move(path);
  h.line = line;
  return h;
}

TEST(Bm25, MatchesFormula) {
  // n = 10, df = 2, tf = 3, dl = avg: K = 1.2, idf = ln(8.5 / 2.5 + 1).
  double want = std::log(8.5 / 2.5 + 1) * 3 * 2.2 / (3 + 1.2);
  EXPECT_DOUBLE_EQ(bm25_term(3, 2, 10, 100, 100), want);
  // df 0 counts as 1.
  EXPECT_DOUBLE_EQ(bm25_term(1, 0, 10, 50, 100), bm25_term(1, 1, 10, 50, 100));
  // Rarer terms and shorter documents score higher; more occurrences score higher.
  EXPECT_GT(bm25_term(1, 1, 100, 100, 100), bm25_term(1, 50, 100, 100, 100));
  // dl 10 against avg 100 gives K = 1.2 x (0.25 + 0.075) = 0.39, against K = 9.3 at dl 1000.
  EXPECT_GT(bm25_term(1, 5, 100, 10, 100), bm25_term(1, 5, 100, 1000, 100));
  // tf near the position limit still scores above tf 3, though the factor is close to its ceiling
  // of 2.2.
  EXPECT_GT(bm25_term(256, 5, 100, 100, 100), bm25_term(3, 5, 100, 100, 100));
  // df equal to n: the log argument is 11 / 10.5, just above 1, so idf stays positive and finite.
  EXPECT_TRUE(std::isfinite(bm25_term(1, 10, 10, 1, 1)));
}

TEST(BestPosition, RatesLines) {
  // Wraps positions and df into a TermMatch; each case lists its positions ascending.
  auto term = [](std::vector<LineCol> p, double df) { return TermMatch{std::move(p), df}; };
  struct Case {
    std::string_view name;
    std::vector<TermMatch> terms;
    std::optional<LineCol> want;
  };
  const Case cases[] = {
      {"one term: its first position, even if later lines hold it more",
       {term({{4, 2}, {9, 0}, {9, 5}, {9, 8}}, 1)},
       LineCol{4, 2}},
      {"a b: the line with both wins",
       {term({{3, 0}, {7, 4}}, 2), term({{7, 9}}, 2)},
       LineCol{7, 4}},
      // a and b on line 3, b and c on line 7, b most frequent.
      {"a rarer than c: line 3",
       {term({{3, 1}}, 1), term({{3, 5}, {7, 5}}, 9), term({{7, 1}}, 2)},
       LineCol{3, 1}},
      {"c rarer than a: line 7",
       {term({{3, 1}}, 2), term({{3, 5}, {7, 5}}, 9), term({{7, 1}}, 1)},
       LineCol{7, 1}},
      {"equally rare: lowest line",
       {term({{3, 1}}, 2), term({{3, 5}, {7, 5}}, 9), term({{7, 1}}, 2)},
       LineCol{3, 1}},
      {"equal df on a line: column of the earliest term",
       {term({{5, 8}}, 3), term({{5, 2}}, 3)},
       LineCol{5, 8}},
      {"a term counted once per line",
       {term({{2, 0}, {2, 4}, {2, 9}}, 1), term({{6, 0}}, 1)},
       LineCol{2, 0}},
      {"no terms", {}, std::nullopt},
  };
  // SCOPED_TRACE attaches the case name to any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(best_position(c.terms), c.want);
  }
}

TEST(PathBoost, LiteralInPath) {
  struct Case {
    std::string_view name;
    Literal lit;
    bool want;
  };
  // The cases vary only the text and the last flag, which the case names treat as ignoring case;
  // the path is lowercase throughout.
  const Case cases[] = {
      {"insensitive upper literal", {"PARSER", false, true}, true},
      {"sensitive lower literal", {"parser", false, false}, true},
      {"sensitive mixed literal", {"Parser", false, false}, false},
      {"absent", {"lexer", false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Literal> lits{c.lit};
    EXPECT_EQ(path_matches_literal(lits, "src/parser.rs"), c.want);
  }
}

TEST(DocumentHits, CapSelectsEarliestLines) {
  std::string content = "l1\nfoo foo\nl3\nl4\nl5\nl6\nl7\nl8\n  foo here  \n";
  SearchHit proto = hit(2.5f, "r", "p", 0);
  std::vector<TermMatch> terms{{{{2, 4}, {2, 0}, {9, 2}, {40, 0}, {41, 1}}, 1}};
  // The TermMatch contract expects ascending positions, so (2, 4) is moved after (2, 0).
  std::sort(terms[0].positions.begin(), terms[0].positions.end());
  auto hits = document_hits(terms, LineCol{2, 0}, content, 3, proto);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].line, 2u);
  EXPECT_EQ(hits[0].col, 0u);  // smallest column of line 2
  EXPECT_EQ(hits[0].snippet, "foo foo");
  EXPECT_EQ(hits[1].line, 9u);
  // The content line has spaces around it; the expectation shows snippet_line trims them.
  EXPECT_EQ(hits[1].snippet, "foo here");
  EXPECT_EQ(hits[2].line, 40u);
  // A line past the end of the content gives an empty snippet.
  EXPECT_EQ(hits[2].snippet, "");
  for (const SearchHit& h : hits) EXPECT_EQ(h.score, 2.5f);

  for (size_t cap : {size_t(0), size_t(1)}) {
    auto one = document_hits(terms, LineCol{9, 2}, content, cap, proto);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].line, 9u);
    EXPECT_EQ(one[0].col, 2u);
  }
  // A huge cap gives each matching line once.
  EXPECT_EQ(document_hits(terms, LineCol{2, 0}, content, SIZE_MAX, proto).size(), 4u);
  // Without terms: one hit at line 1 for cap 1, none for a larger cap.
  auto none = document_hits({}, std::nullopt, content, 1, proto);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].line, 1u);
  EXPECT_TRUE(document_hits({}, std::nullopt, content, 2, proto).empty());
}

TEST(SortHits, ScoreThenRepoPathLine) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  // Five hits tie at 1.0 to exercise repository, path and line, and two differ only in the sign of
  // zero.
  std::vector<SearchHit> hits{
      hit(1.0f, "b", "a.rs", 1), hit(2.0f, "z", "z.rs", 9), hit(1.0f, "a", "b.rs", 7),
      hit(1.0f, "a", "b.rs", 3), hit(1.0f, "a", "a.rs", 5), hit(-0.0f, "a", "a", 1),
      hit(0.0f, "a", "a", 2),    hit(nan, "q", "q", 1),
  };
  sort_hits(hits);
  std::vector<std::tuple<std::string, std::string, uint32_t>> got;
  for (const auto& h : hits) got.emplace_back(h.repo, h.path, h.line);
  // After the NaN and 2.0 hits, the 1.0 ties order by repository, then path, then line; the zeros'
  // lines do not decide their order because their keys differ.
  std::vector<std::tuple<std::string, std::string, uint32_t>> want{
      {"q", "q", 1},  // NaN sorts above every number in the total order
      {"z", "z.rs", 9}, {"a", "a.rs", 5}, {"a", "b.rs", 3},
      {"a", "b.rs", 7}, {"b", "a.rs", 1}, {"a", "a", 2},  // +0 before -0
      {"a", "a", 1},
  };
  EXPECT_EQ(got, want);
}

// Byte order puts 'Z' (0x5A) before 'z' (0x7A), and a path whose first byte is 0xC3 after both.
TEST(SortHits, PathsCompareAsBytes) {
  std::vector<SearchHit> hits{hit(1, "r", "\xC3\xA9.rs", 1), hit(1, "r", "z.rs", 1),
                              hit(1, "r", "Z.rs", 1)};
  sort_hits(hits);
  EXPECT_EQ(hits[0].path, "Z.rs");
  EXPECT_EQ(hits[1].path, "z.rs");
  EXPECT_EQ(hits[2].path, "\xC3\xA9.rs");
}

}  // namespace
}  // namespace korvane::query
