#include "embed/mapped_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace korvane::embed {
namespace {

// Values pushed and appended keep their places through every growth (the mapping moves), a
// shrink keeps the first ones and growth after it goes on from there; zeroed room reads as zero
// even where the array held values before; a move leaves the source empty.
TEST(MappedArray, KeepsItsValuesThroughGrowthShrinkAndMoves) {
  MappedArray<uint32_t> a;
  EXPECT_TRUE(a.empty());
  constexpr uint32_t kN = 300000;  // past many doublings of one page
  for (uint32_t i = 0; i < kN; ++i) a.push_back(i * 7u);
  ASSERT_EQ(a.size(), kN);
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(a[i], i * 7u) << i;

  a.shrink_to(1500);
  ASSERT_EQ(a.size(), 1500u);
  for (uint32_t i = 0; i < 1500; ++i) ASSERT_EQ(a[i], i * 7u) << i;
  const uint32_t more[] = {1, 2, 3};
  for (int k = 0; k < 5000; ++k) a.append(more, 3);
  ASSERT_EQ(a.size(), 1500u + 15000u);
  EXPECT_EQ(a[1499], 1499u * 7u);
  EXPECT_EQ(a[1500], 1u);
  EXPECT_EQ(a[a.size() - 1], 3u);

  MappedArray<uint32_t> b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b[1500], 1u);
  b.assign_zeroed(20000);
  ASSERT_EQ(b.size(), 20000u);
  for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(b[i], 0u) << i;
  b.shrink_to(0);
  EXPECT_TRUE(b.empty());
  b.push_back(9);
  EXPECT_EQ(b[0], 9u);

  MappedArray<char> bytes;
  const std::string word = "terms";
  for (int k = 0; k < 2000; ++k) bytes.append(word.data(), word.size());
  EXPECT_EQ(std::string(bytes.data() + 5 * 1999, 5), word);
}

}  // namespace
}  // namespace korvane::embed
