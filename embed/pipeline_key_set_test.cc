#include "embed/pipeline_key_set.h"

#include <set>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace korvane::embed::pipeline {
namespace {

using Key = KeySet::Key;

// Key number i, spread over all 16 bytes; with `same_start` every key has the same first eight
// bytes (one probe chain), and key 0 is all zero bytes.
Key key_of(uint32_t i, bool same_start) {
  Key k{};
  for (int b = 0; b < 4; ++b) k[12 + b] = uint8_t(i >> (8 * b));
  if (!same_start) {
    uint64_t h = uint64_t(i) * 0x9E3779B97F4A7C15ull;
    for (int b = 0; b < 8; ++b) k[b] = uint8_t(h >> (8 * b));
  }
  return k;
}

TEST(KeySet, HoldsEachKeyOnceInTheOrderItCameThroughGrowthAndClear) {
  struct Case {
    std::string_view name;
    uint32_t keys;
    bool same_start;
  };
  const Case cases[] = {
      {"spread keys through many growths", 100000, false},
      {"one probe chain", 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySet set;
    EXPECT_FALSE(set.contains(key_of(0, c.same_start)));
    for (int round = 0; round < 2; ++round) {
      // Keys come twice: every even one again right away, every one again at the end.
      for (uint32_t i = 0; i < c.keys; ++i) {
        ASSERT_TRUE(set.insert(key_of(i, c.same_start))) << i;
        if (i % 2 == 0) {
          ASSERT_FALSE(set.insert(key_of(i, c.same_start))) << i;
        }
      }
      for (uint32_t i = 0; i < c.keys; ++i) ASSERT_FALSE(set.insert(key_of(i, c.same_start)));
      ASSERT_EQ(set.size(), c.keys);
      for (uint32_t i = 0; i < c.keys; ++i) {
        ASSERT_EQ(set[i], key_of(i, c.same_start)) << i;
        ASSERT_TRUE(set.contains(key_of(i, c.same_start))) << i;
      }
      for (uint32_t i = c.keys; i < c.keys + 100; ++i) {
        ASSERT_FALSE(set.contains(key_of(i, c.same_start))) << i;
      }
      set.clear();
      EXPECT_EQ(set.size(), 0u);
      EXPECT_FALSE(set.contains(key_of(1, c.same_start)));
    }
  }
}

}  // namespace
}  // namespace korvane::embed::pipeline
