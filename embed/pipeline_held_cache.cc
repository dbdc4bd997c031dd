#include "embed/pipeline_held_cache.h"

namespace korvane::embed::pipeline {

void HeldKeysCache::put(const Key& key, std::span<const float>) { held_.insert(key); }

void HeldKeysCache::hand_over() {
  if (!keeps_) return;
  // Keys of texts embedded again (a full run embeds every text) are in the list already.
  std::vector<Key> keys;
  for (size_t i = 0; i < held_.size(); ++i) {
    if (!inner_.contains(held_[i])) keys.push_back(held_[i]);
  }
  held_.clear();
  embedder_.hold_learned(keys);
}

void HeldKeysCache::release() {
  for (size_t i = 0; i < held_.size(); ++i) inner_.put(held_[i], {});
  held_.clear();
  inner_.flush();
}

Status open_run_cache(const std::string& data_dir, const Embedder& embedder,
                      std::unique_ptr<VectorCache>& cache, std::optional<HeldKeysCache>& held) {
  const bool learns = embedder.learns() && embedder.recompute_is_cheap();
  if (learns && embedder.keeps_seen_list()) KORVANE_TRY_STATUS(embedder.settle_seen_list());
  cache = open_vector_cache(data_dir, embedder.model_id(), embedder.recompute_is_cheap());
  // A learning embedder's texts are marked as seen once its model is saved.
  if (learns) held.emplace(*cache, embedder);
  return ok_status();
}

}  // namespace korvane::embed::pipeline
