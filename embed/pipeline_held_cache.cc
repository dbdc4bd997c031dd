#include "embed/pipeline_held_cache.h"

namespace korvane::embed::pipeline {

void HeldKeysCache::release() {
  for (const Key& key : order_) inner_.put(key, {});
  order_ = {};
  held_ = {};
  inner_.flush();
}

}  // namespace korvane::embed::pipeline
