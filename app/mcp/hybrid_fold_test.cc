/*
 * Tests split_other_rows and fold_hybrid on hits built by `hit` and compared as "repo:path"
 * strings, so the cases check only which rows come out and in what order.
 */
#include "app/mcp/hybrid_fold.h"

#include <gtest/gtest.h>

namespace korvane::mcp {
namespace {

query::HybridHit hit(const std::string& repo, const std::string& path, double rrf = 0) {
  query::HybridHit h;
  h.hit.repo = repo;
  h.hit.path = path;
  h.hit.line = 1;
  h.rrf = rrf;
  return h;
}

std::vector<std::string> names(const std::vector<query::HybridHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.hit.repo + ":" + h.hit.path);
  return out;
}

using V = std::vector<std::string>;

// The second web:a folds because its file is already kept, and docs:d folds because three rows are
// already kept.
TEST(HybridFoldTest, SplitOtherRowsKeepsThreeDistinctFiles) {
  auto [kept, folded] = split_other_rows(
      {hit("web", "a"), hit("web", "a"), hit("cli", "b"), hit("docs", "c"), hit("docs", "d")});
  EXPECT_EQ(names(kept), (V{"web:a", "cli:b", "docs:c"}));
  EXPECT_EQ(names(folded), (V{"web:a", "docs:d"}));
}

TEST(HybridFoldTest, FoldingAndCut) {
  // Current repository core, limit 10, its own leg of 8 hits, other repositories' hits in five
  // distinct files: 3 kept, the leg cut to 10 − min(3, 5) = 7, two folded.
  std::vector<query::HybridHit> leg;
  for (int i = 0; i < 8; ++i) leg.push_back(hit("core", "f" + std::to_string(i)));
  const std::vector<query::HybridHit> main = {hit("core", "x"),  hit("web", "w1"),
                                              hit("cli", "c1"),  hit("docs", "d1"),
                                              hit("docs", "d2"), hit("tools", "t1")};
  Folded folded;
  // core:x from the fused list is dropped because the leg replaces core's rows. Of the others,
  // web:w1, cli:c1 and docs:d1 are kept, and docs:d2 and tools:t1 fold, giving 2 hits in 2
  // repositories.
  auto list = fold_hybrid(main, "core", leg, 10, folded);
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(names(list), (V{"core:f0", "core:f1", "core:f2", "core:f3", "core:f4", "core:f5",
                            "core:f6", "web:w1", "cli:c1", "docs:d1"}));
  EXPECT_EQ(folded.folded_hits, 2u);
  EXPECT_EQ(folded.folded_repos, 2u);
  EXPECT_EQ(folded.note(), "\n+2 more in 2 other repos (pass repo: to search one)");

  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::optional<std::vector<query::HybridHit>> leg;
    uint64_t limit;
    V want;
  };
  // "no leg" puts docs:d1 and docs:d2 before the others and then cuts to 4. An empty leg takes the
  // same branch. With limit 1, the leg's first row survives and the final cut drops the three kept
  // rows.
  const Case cases[] = {
      {"no current repository: fused order", std::nullopt, std::nullopt, 3,
       V{"core:x", "web:w1", "cli:c1"}},
      {"no leg: mine first, then every other", "docs", std::nullopt, 4,
       V{"docs:d1", "docs:d2", "core:x", "web:w1"}},
      {"an empty leg counts as none", "docs", std::vector<query::HybridHit>{}, 3,
       V{"docs:d1", "docs:d2", "core:x"}},
      {"limit 1: the halving keeps the leg's first hit", "core", leg, 1, V{"core:f0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folded f;
    EXPECT_EQ(names(fold_hybrid(main, c.current, c.leg, c.limit, f)), c.want);
  }
}

}  // namespace
}  // namespace korvane::mcp
