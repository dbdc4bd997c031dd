// A keys-only embedding cache whose new keys wait in memory until released to the embedder
// (`Embedder::hold_learned`), whose save appends them to the seen-list together with the model
// that learned them: a run stopped at any step leaves the two in step.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "embed/embedder.h"
#include "embed/pipeline_key_set.h"
#include "embed/vector_cache.h"

namespace korvane::embed::pipeline {

class HeldKeysCache final : public VectorCache {
 public:
  // `inner` keeps keys only (its `get` finds nothing); it and `embedder`, which keeps its
  // seen-list (`Embedder::keeps_seen_list`), outlive this cache.
  HeldKeysCache(VectorCache& inner, const Embedder& embedder)
      : inner_(inner), embedder_(embedder) {}

  std::optional<std::vector<float>> get(const Key& key) override { return inner_.get(key); }
  // Also the keys the embedder holds for its next save (an earlier run of this process).
  bool contains(const Key& key) override {
    return held_.contains(key) || embedder_.holds_learned(key) || inner_.contains(key);
  }
  void put(const Key& key, std::span<const float>) override;
  // Holds on: `release` hands over.
  void flush() override {}

  // For an embedder that keeps its seen-list: hands the held keys to it, in the order they came,
  // for its next save (called before that save). Otherwise nothing.
  void hand_over();
  // Puts the keys still held into the inner cache, in the order they came, and flushes it: for
  // other learning embedders, once their model is saved.
  void release();

 private:
  VectorCache& inner_;
  const Embedder& embedder_;
  const bool keeps_ = embedder_.keeps_seen_list();
  // The held keys in the order they came.
  KeySet held_;
};

// The cache of a run: the model's embedding cache and, for an embedder that keeps its seen-list,
// the held keys over it, once the list is settled with the model on disk (whose error ends the
// run before anything is read).
Status open_run_cache(const std::string& data_dir, const Embedder& embedder,
                      std::unique_ptr<VectorCache>& cache, std::optional<HeldKeysCache>& held);

}  // namespace korvane::embed::pipeline
