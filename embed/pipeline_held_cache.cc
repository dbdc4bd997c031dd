#include "embed/pipeline_held_cache.h"

namespace korvane::embed::pipeline {

void HeldKeysCache::put(const Key& key, std::span<const float>) { held_.insert(key); }

void HeldKeysCache::release() {
  for (size_t i = 0; i < held_.size(); ++i) inner_.put(held_[i], {});
  held_.clear();
  inner_.flush();
}

}  // namespace korvane::embed::pipeline
