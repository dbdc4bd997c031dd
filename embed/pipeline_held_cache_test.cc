#include "embed/pipeline_held_cache.h"

#include <algorithm>

#include "gtest/gtest.h"

namespace korvane::embed::pipeline {
namespace {

// A keys-only cache that records what it is given, in order.
class Recording final : public VectorCache {
 public:
  std::optional<std::vector<float>> get(const Key&) override { return std::nullopt; }
  bool contains(const Key& key) override {
    return std::find(put_.begin(), put_.end(), key) != put_.end() || key == known;
  }
  void put(const Key& key, std::span<const float>) override { put_.push_back(key); }
  void flush() override { ++flushes; }

  Key known{};
  std::vector<Key> put_;
  int flushes = 0;
};

VectorCache::Key key_of(uint32_t i) {
  VectorCache::Key k{};
  // Keys alike in their first bytes (the table's hash) as well as spread ones.
  k[i % 3 == 0 ? 0 : 12] = uint8_t(i);
  k[i % 3 == 0 ? 1 : 13] = uint8_t(i >> 8);
  k[15] = uint8_t(i % 7);
  return k;
}

// Held keys are known at once but reach the inner cache only on release, each once, in the order
// they first came; past the table's first growths too.
TEST(HeldKeysCache, HoldsEachKeyOnceUntilReleasedInOrder) {
  Recording inner;
  inner.known = key_of(100000);
  HeldKeysCache held(inner);
  std::vector<VectorCache::Key> want;
  for (uint32_t i = 0; i < 5000; ++i) {
    const VectorCache::Key k = key_of(i);
    EXPECT_FALSE(held.contains(k)) << i;
    held.put(k, {});
    held.put(k, {});
    want.push_back(k);
    EXPECT_TRUE(held.contains(k)) << i;
    EXPECT_TRUE(held.contains(key_of(i / 2))) << i;
  }
  EXPECT_TRUE(held.contains(key_of(100000)));
  EXPECT_FALSE(held.contains(key_of(5000)));
  EXPECT_TRUE(inner.put_.empty());
  held.flush();
  EXPECT_EQ(inner.flushes, 0);
  held.release();
  EXPECT_EQ(inner.put_, want);
  EXPECT_EQ(inner.flushes, 1);
}

}  // namespace
}  // namespace korvane::embed::pipeline
