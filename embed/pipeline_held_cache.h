// A keys-only embedding cache whose new keys wait in memory until released: a learning
// embedder's run marks its texts as seen only once the model that learned them is saved, so a
// run stopped before that leaves no mark of texts the saved model never learned.
#pragma once

#include "embed/pipeline_key_set.h"
#include "embed/vector_cache.h"

namespace korvane::embed::pipeline {

class HeldKeysCache final : public VectorCache {
 public:
  // `inner` keeps keys only (its `get` finds nothing) and outlives this cache.
  explicit HeldKeysCache(VectorCache& inner) : inner_(inner) {}

  std::optional<std::vector<float>> get(const Key& key) override { return inner_.get(key); }
  bool contains(const Key& key) override { return held_.contains(key) || inner_.contains(key); }
  void put(const Key& key, std::span<const float>) override;
  // Holds on: `release` writes.
  void flush() override {}

  // Puts the held keys into the inner cache, in the order they came, and flushes it.
  void release();

 private:
  VectorCache& inner_;
  // The held keys in the order they came.
  KeySet held_;
};

}  // namespace korvane::embed::pipeline
