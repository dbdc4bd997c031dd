#include "query/hybrid_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::query {
namespace {

SearchHit hit(std::string path, float score = 1.0f, std::string repo = "r", uint32_t line = 1) {
  SearchHit h;
  h.repo = std::move(repo);
  h.path = std::move(path);
  h.line = line;
  h.score = score;
  return h;
}

const FusionWeights kDefaults;

TEST(FuseLegs, RrfFigures) {
  // First of all three legs: (0.5 + 1.0 + 0.3) / 61; first of the lexical leg alone: 0.5 / 61.
  auto all = fuse_legs({hit("a")}, {hit("a")}, {hit("a")}, FusionAlgo::kRrf, kDefaults, 10);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NEAR(all[0].rrf, 0.029508, 1e-6);
  EXPECT_DOUBLE_EQ(all[0].rrf, (0.5 + 1.0 + 0.3) / 61.0);
  EXPECT_EQ(all[0].lex_rank, 1u);
  EXPECT_EQ(all[0].bm25_rank, 1u);
  EXPECT_EQ(all[0].sem_rank, 1u);
  EXPECT_FALSE(all[0].rerank_score.has_value());
  auto lex_only = fuse_legs({hit("a")}, {}, {}, FusionAlgo::kRrf, kDefaults, 10);
  EXPECT_DOUBLE_EQ(lex_only[0].rrf, 0.5 / 61.0);
  EXPECT_FALSE(lex_only[0].bm25_rank.has_value());

  // Two chunks of one file first and second in BM25: 1/61 + 0.5 × 1/62, rank 1, one leg.
  auto two = fuse_legs({}, {hit("f", 9, "r", 3), hit("f", 8, "r", 40)}, {}, FusionAlgo::kRrf,
                       kDefaults, 10);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_DOUBLE_EQ(two[0].rrf, 1.0 / 61 + 0.5 * (1.0 / 62));
  EXPECT_EQ(two[0].bm25_rank, 1u);
  EXPECT_EQ(two[0].hit.line, 3u);  // the file's first hit represents it

  // Damping: the fourth and later hits of one file in one leg add nothing.
  std::vector<SearchHit> many;
  for (int i = 0; i < 6; ++i) many.push_back(hit("m"));
  auto damped = fuse_legs({}, many, {}, FusionAlgo::kRrf, kDefaults, 10);
  EXPECT_DOUBLE_EQ(damped[0].rrf, 1.0 / 61 + 0.5 / 62 + 0.25 / 63);
}

TEST(FuseLegs, CombMnzFigures) {
  // Scores 10, 5, 0 give x = 1, 0.5, 0 (BM25 weight 1, one leg each).
  auto three = fuse_legs({}, {hit("a", 10), hit("b", 5), hit("c", 0)}, {}, FusionAlgo::kCombMnz,
                         kDefaults, 10);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_DOUBLE_EQ(three[0].rrf, 1.0);
  EXPECT_DOUBLE_EQ(three[1].rrf, 0.5);
  EXPECT_DOUBLE_EQ(three[2].rrf, 0.0);
  // A single hit gives x = 1; a NaN score is left out of min and max.
  auto single = fuse_legs({}, {}, {hit("s", 0.25f)}, FusionAlgo::kCombMnz, kDefaults, 10);
  EXPECT_DOUBLE_EQ(single[0].rrf, 0.3);
  // Two legs: the summed contributions are doubled.
  auto both = fuse_legs({hit("a", 7)}, {hit("a", 3)}, {}, FusionAlgo::kCombMnz, kDefaults, 10);
  EXPECT_DOUBLE_EQ(both[0].rrf, (0.5 + 1.0) * 2);
}

TEST(FuseLegs, RepresentativesTiesAndLimit) {
  // First of lexical and semantic: the lexical hit stands for the file.
  auto first = fuse_legs({hit("a", 1, "r", 10)}, {}, {hit("a", 1, "r", 20)}, FusionAlgo::kRrf,
                         kDefaults, 10);
  EXPECT_EQ(first[0].hit.line, 10u);
  // Lexical rank 4, semantic rank 2: the semantic hit.
  auto later = fuse_legs({hit("x"), hit("y"), hit("z"), hit("a", 1, "r", 10)}, {},
                         {hit("w"), hit("a", 1, "r", 20)}, FusionAlgo::kRrf, kDefaults, 10);
  for (const HybridHit& h : later) {
    if (h.hit.path == "a") {
      EXPECT_EQ(h.hit.line, 20u);
      EXPECT_EQ(h.lex_rank, 4u);
      EXPECT_EQ(h.sem_rank, 2u);
    }
  }
  // Equal scores: repository, then path, ascending.
  auto tied = fuse_legs({hit("b", 1, "r2")}, {hit("b", 1, "r1")}, {hit("a", 1, "r2")},
                        FusionAlgo::kRrf, {1, 1, 1}, 10);
  ASSERT_EQ(tied.size(), 3u);
  EXPECT_EQ(tied[0].hit.repo + ":" + tied[0].hit.path, "r1:b");
  EXPECT_EQ(tied[1].hit.repo + ":" + tied[1].hit.path, "r2:a");
  EXPECT_EQ(tied[2].hit.repo + ":" + tied[2].hit.path, "r2:b");
  EXPECT_EQ(fuse_legs({hit("a"), hit("b")}, {}, {}, FusionAlgo::kRrf, kDefaults, 1).size(), 1u);
  EXPECT_TRUE(fuse_legs({hit("a")}, {}, {}, FusionAlgo::kRrf, kDefaults, 0).empty());
  // NaN fused scores sort by their total order: positive NaN first, negative NaN last.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto weird = fuse_legs({hit("a")}, {hit("b")}, {hit("c")}, FusionAlgo::kRrf, {nan, 1, -nan}, 10);
  ASSERT_EQ(weird.size(), 3u);
  EXPECT_EQ(weird[0].hit.path, "a");
  EXPECT_EQ(weird[1].hit.path, "b");
  EXPECT_EQ(weird[2].hit.path, "c");
}

TEST(FusionWeights, Parsing) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    FusionWeights want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, {0.5, 1.0, 0.3}},
      {"empty", "", {0.5, 1.0, 0.3}},
      {"blank", " ", {0.5, 1.0, 0.3}},
      {"three with blanks", "1, 1, 1", {1, 1, 1}},
      {"signs, fractions, exponents and zero", "+1.5, +.5e1, 0", {1.5, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FusionWeights> got = parse_fusion_weights(c.value);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A value no one can mean is refused, naming the value and the fault, instead of being read as
// the defaults (or as something else) without a word.
TEST(FusionWeights, Refused) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string_view why;
  };
  const Case cases[] = {
      {"no number", "abc", "'abc' is not a number"},
      {"two", "1,2", "2 weights given"},
      {"four", "1,2,3,4", "4 weights given"},
      {"a piece that does not read", "1,x,2,3", "'x' is not a number"},
      {"trailing garbage", "1,2,3x", "'3x' is not a number"},
      {"an empty piece", "1,,2", "'' is not a number"},
      {"negative", "-1,1,1", "'-1' is negative"},
      {"infinity", "inf,1,2", "'inf' is not finite"},
      {"not a number", "NaN,1,1", "'NaN' is not finite"},
      {"all zero", "0,0,0", "every weight is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FusionWeights> got = parse_fusion_weights(c.value);
    ASSERT_FALSE(got.ok());
    const std::string msg = got.error().message();
    EXPECT_EQ(msg.rfind("KORVANE_FUSE_WEIGHTS='" + c.value + "': ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    EXPECT_NE(msg.find("expected three comma-separated weights"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace korvane::query
