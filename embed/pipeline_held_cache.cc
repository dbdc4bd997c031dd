#include "embed/pipeline_held_cache.h"

namespace korvane::embed::pipeline {

size_t HeldKeysCache::slot_of(const Key& key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = KeyHash{}(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || order_[slots_[i] - 1] == key) return i;
  }
}

bool HeldKeysCache::holds(const Key& key) const {
  return !slots_.empty() && slots_[slot_of(key)] != 0;
}

void HeldKeysCache::put(const Key& key, std::span<const float>) {
  if (holds(key)) return;
  if (2 * (order_.size() + 1) > slots_.size()) {
    slots_.assign(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
    for (size_t k = 0; k < order_.size(); ++k) slots_[slot_of(order_[k])] = uint32_t(k + 1);
  }
  slots_[slot_of(key)] = uint32_t(order_.size() + 1);
  order_.push_back(key);
}

void HeldKeysCache::release() {
  for (const Key& key : order_) inner_.put(key, {});
  order_ = {};
  slots_ = {};
  inner_.flush();
}

}  // namespace korvane::embed::pipeline
