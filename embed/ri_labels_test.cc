/*
 * Pins labels and permutations to fixed values, so that any change to how they are derived, on
 * which saved models depend, fails here. It also checks the shape every label must have.
 */
#include "embed/ri_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvane::embed {
namespace {

// Signed dims ("+83" for dim 83 sign +1) of a label.
std::vector<int> signed_dims(const Label& l) {
  std::vector<int> out;
  // Dims come sorted, so the vector compares in order with the golden lists.
  for (const LabelPair& p : l.pairs) out.push_back(p.sign > 0 ? int(p.dim) : -int(p.dim));
  return out;
}

// Golden values computed once with Debian's b3sum over the same domain texts.
TEST(RiLabels, GoldenLabels) {
  struct Case {
    std::string_view term;
    std::vector<int> want;
    int draws;
  };
  const Case cases[] = {
      {"", {83, 186, -792, 1320, -1344, 1595, 1742, -1983}, 8},
      {"t100", {220, 238, -551, -558, -638, -651, -1418, 1591}, 9},  // one repeated dim skipped
      {"alpha", {-360, 642, -750, 1129, -1178, 1332, -1369, -1665}, 8},
      {"beta", {60, -227, -274, -351, -515, 896, 1121, 1656}, 8},
      {"alpha beta", {165, -241, -550, -804, -832, -1352, -1376, -1448}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    int draws = 0;
    Label l = compute_label(c.term, &draws);
    EXPECT_EQ(signed_dims(l), c.want);
    EXPECT_EQ(draws, c.draws);
    // The first call computes the label and stores it in this thread's cache under the term's
    // std::hash.
    EXPECT_EQ(label_cached(c.term), l);
    EXPECT_EQ(label_cached(c.term), l);  // from the cache
  }
}

TEST(RiLabels, EveryLabelHasEightDistinctSortedDims) {
  for (int i = 0; i < 2000; ++i) {
    // Each term here is distinct, so each adds an entry to this thread's cache, which the size
    // check at the end counts.
    std::string term = "t" + std::to_string(i);
    Label l = label_cached(term);
    for (size_t k = 0; k < 8; ++k) {
      ASSERT_LT(l.pairs[k].dim, kRiDim) << term;
      ASSERT_TRUE(l.pairs[k].sign == 1.0f || l.pairs[k].sign == -1.0f) << term;
      if (k > 0) {
        // Strictly increasing dims check both the sort and that the eight dims are distinct.
        ASSERT_LT(l.pairs[k - 1].dim, l.pairs[k].dim) << term;
      }
    }
  }
  // The term's bytes are hashed as given, so a change of case changes the label.
  EXPECT_NE(compute_label("Alpha"), compute_label("alpha"));
  EXPECT_GE(label_cache_size(), 2000u);
}

TEST(RiLabels, GoldenPermutations) {
  const Permutations& p = permutations();
  EXPECT_EQ(std::vector<uint32_t>(p.left.begin(), p.left.begin() + 8),
            (std::vector<uint32_t>{1392, 1701, 758, 483, 1032, 1711, 815, 1573}));
  EXPECT_EQ(std::vector<uint32_t>(p.right.begin(), p.right.begin() + 8),
            (std::vector<uint32_t>{1753, 212, 1524, 1820, 1811, 1212, 1692, 1131}));
  EXPECT_EQ(std::vector<uint32_t>(p.left.end() - 4, p.left.end()),
            (std::vector<uint32_t>{887, 383, 1254, 892}));
  EXPECT_EQ(std::vector<uint32_t>(p.right.end() - 4, p.right.end()),
            (std::vector<uint32_t>{773, 323, 1435, 1608}));
  // The sum of i * p[i] fingerprints the whole array, not just the ends checked above.
  uint64_t sum_left = 0, sum_right = 0;
  for (uint32_t i = 0; i < kRiDim; ++i) {
    sum_left += uint64_t(i) * p.left[i];
    sum_right += uint64_t(i) * p.right[i];
  }
  EXPECT_EQ(sum_left, 2124070182u);
  EXPECT_EQ(sum_right, 2153375716u);
  // Sorting each array back to 0..2047 shows it is a true permutation, with every dim appearing
  // exactly once.
  for (const auto* arr : {&p.left, &p.right}) {
    std::vector<uint32_t> sorted(arr->begin(), arr->end());
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < kRiDim; ++i) ASSERT_EQ(sorted[i], i);
  }
  // A second call returns the same object, built once per process.
  EXPECT_EQ(&permutations(), &p);
}

}  // namespace
}  // namespace korvane::embed
