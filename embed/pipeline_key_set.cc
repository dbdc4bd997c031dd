/*
 * Keeps keys in the order they came in keys_, and finds them through slots_. slots_ is a
 * power-of-two table of positions plus one, probed linearly from each key's first eight bytes.
 */
#include "embed/pipeline_key_set.h"

#include <cstring>

namespace korvane::embed::pipeline {

size_t KeySet::slot_of(const Key& key) const {
  // The keys are hash bytes already: their first eight spread well.
  uint64_t h;
  std::memcpy(&h, key.data(), sizeof h);
  const size_t mask = slots_.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || keys_[slots_[i] - 1] == key) return i;
  }
}

bool KeySet::contains(const Key& key) const { return !slots_.empty() && slots_[slot_of(key)] != 0; }

bool KeySet::insert(const Key& key) {
  if (contains(key)) return false;
  // Growth keeps the table at most half full, so probing always meets a free slot. For example,
  // the 513th key in 1024 slots doubles the table to 2048 and places every key again.
  if (2 * (keys_.size() + 1) > slots_.size()) {
    slots_.assign_zeroed(slots_.empty() ? 1024 : 2 * slots_.size());
    for (size_t k = 0; k < keys_.size(); ++k) slots_[slot_of(keys_[k])] = uint32_t(k + 1);
  }
  slots_[slot_of(key)] = uint32_t(keys_.size() + 1);
  keys_.push_back(key);
  return true;
}

void KeySet::clear() {
  keys_.release();
  slots_.release();
}

}  // namespace korvane::embed::pipeline
