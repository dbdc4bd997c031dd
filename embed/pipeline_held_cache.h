// A keys-only embedding cache whose new keys wait in memory until released: a learning
// embedder's run marks its texts as seen only once the model that learned them is saved, so a
// run stopped before that leaves no mark of texts the saved model never learned.
#pragma once

#include <cstdint>
#include <vector>

#include "embed/pipeline_works.h"
#include "embed/vector_cache.h"

namespace korvane::embed::pipeline {

class HeldKeysCache final : public VectorCache {
 public:
  // `inner` keeps keys only (its `get` finds nothing) and outlives this cache.
  explicit HeldKeysCache(VectorCache& inner) : inner_(inner) {}

  std::optional<std::vector<float>> get(const Key& key) override { return inner_.get(key); }
  bool contains(const Key& key) override { return holds(key) || inner_.contains(key); }
  void put(const Key& key, std::span<const float>) override;
  // Holds on: `release` writes.
  void flush() override {}

  // Puts the held keys into the inner cache, in the order they came, and flushes it.
  void release();

 private:
  bool holds(const Key& key) const;
  size_t slot_of(const Key& key) const;

  VectorCache& inner_;
  // The held keys in the order they came, found through an open-addressing table of their
  // positions (plus one; 0 is a free slot), at most half full: about 24 bytes a key, a run's
  // worth of keys in two blocks.
  std::vector<Key> order_;
  std::vector<uint32_t> slots_;
};

}  // namespace korvane::embed::pipeline
