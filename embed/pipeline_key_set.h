// A set of chunk keys in the order they came, for the lists a run keeps for a whole repository
// or the whole run (the keys considered for learning, those that missed the cache, those held
// until the model is saved). Its keys and its table live in mappings of their own, not on the
// heap: a node per key there would be spread among the run's short-lived blocks, and every page
// a node sits on would stay resident after the blocks around it are freed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "embed/mapped_array.h"

namespace korvane::embed::pipeline {

class KeySet {
 public:
  using Key = std::array<uint8_t, 16>;

  // Adds the key: true when it was not in the set.
  bool insert(const Key& key);
  bool contains(const Key& key) const;
  size_t size() const { return keys_.size(); }
  // The i-th key added, i < size().
  const Key& operator[](size_t i) const { return keys_[i]; }
  // Lets go of every key and of the room they took.
  void clear();

 private:
  // The key's slot, or the free slot where it would go (the table has one).
  size_t slot_of(const Key& key) const;

  MappedArray<Key> keys_;
  // Open addressing over the keys' positions plus one (0 is a free slot), at most half full.
  MappedArray<uint32_t> slots_;
};

}  // namespace korvane::embed::pipeline
