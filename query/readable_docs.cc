/*
 * Per-shard bitsets of docids, guarded by one mutex, whose total bits across all shards are held
 * to kMaxDocs.
 */
#include "query/readable_docs.h"

namespace korvane::query {

bool ReadableDocs::contains(uint64_t shard, uint32_t docid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bits_.find(shard);
  if (it == bits_.end() || docid / 64 >= it->second.size()) return false;
  return (it->second[docid / 64] >> (docid % 64)) & 1;
}

void ReadableDocs::add(uint64_t shard, uint32_t docid) {
  const size_t word = docid / 64;
  // Checked before locking: docid 2^27 falls in word 2^21, which needs 2^27+64 bits, more than the
  // bound, so the add returns at once.
  if (64 * (uint64_t(word) + 1) > kMaxDocs) return;  // a shard this large is not kept
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t>* bits = &bits_[shard];
  if (word >= bits->size()) {
    uint64_t grow = 64 * (uint64_t(word) + 1 - bits->size());
    // Growth past the bound drops every shard's bits, then counts only this shard's bits anew.
    if (grow > kMaxDocs - slots_) {
      bits_.clear();
      slots_ = 0;
      grow = 64 * (uint64_t(word) + 1);
      bits = &bits_[shard];
    }
    bits->resize(word + 1, 0);
    slots_ += grow;
  }
  (*bits)[word] |= uint64_t(1) << (docid % 64);
}

bool ReadableDocs::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bits_.empty();
}

}  // namespace korvane::query
