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

// An embedder that keeps its seen-list: records the keys it is handed, in order.
class Holding final : public Embedder {
 public:
  const std::string& model_id() const override { return id_; }
  size_t dim() const override { return 1; }
  Result<std::vector<Vector>> embed(std::span<const std::string> texts) const override {
    return std::vector<Vector>(texts.size(), Vector{1.0f});
  }
  bool keeps_seen_list() const override { return true; }
  void hold_learned(std::span<const std::array<uint8_t, 16>> keys) const override {
    held.insert(held.end(), keys.begin(), keys.end());
  }
  bool holds_learned(const std::array<uint8_t, 16>& key) const override {
    return std::find(held.begin(), held.end(), key) != held.end();
  }
  mutable std::vector<VectorCache::Key> held;

 private:
  std::string id_ = "holding";
};

VectorCache::Key key_of(uint32_t i) {
  VectorCache::Key k{};
  // Keys alike in their first bytes (the table's hash) as well as spread ones.
  k[i % 3 == 0 ? 0 : 12] = uint8_t(i);
  k[i % 3 == 0 ? 1 : 13] = uint8_t(i >> 8);
  k[15] = uint8_t(i % 7);
  return k;
}

// Held keys are known at once but reach the embedder only on release, each once, in the order
// they first came; past the table's first growths too. The inner cache is never written: the
// embedder's save appends them to the seen-list.
TEST(HeldKeysCache, HoldsEachKeyOnceUntilReleasedInOrder) {
  Recording inner;
  inner.known = key_of(100000);
  Holding embedder;
  HeldKeysCache held(inner, embedder);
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
  EXPECT_TRUE(embedder.held.empty());
  held.flush();
  EXPECT_EQ(inner.flushes, 0);
  // A key the inner cache knows already is not handed over again.
  held.put(key_of(100000), {});
  held.hand_over();
  EXPECT_EQ(embedder.held, want);
  held.release();
  EXPECT_TRUE(inner.put_.empty());
  // Released keys stay known through the embedder until its save.
  EXPECT_TRUE(held.contains(key_of(4999)));
  EXPECT_FALSE(held.contains(key_of(5000)));
}

}  // namespace
}  // namespace korvane::embed::pipeline
