#include "query/doc_content_cache.h"

#include <utility>

namespace korvane::query {

size_t DocContentCache::KeyHash::operator()(const DocContentKey& k) const {
  uint64_t h = uint64_t(BlobIdHash()(k.blob));
  h ^= k.shard + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= uint64_t(k.docid) * 0xff51afd7ed558ccdull;
  return size_t(h ^ (h >> 29));
}

DocContentCache::Segment& DocContentCache::segment_of(const DocContentKey& key) {
  return segments_[(KeyHash()(key) >> 48) % kSegments];
}

std::shared_ptr<const std::string> DocContentCache::get(const DocContentKey& key) {
  Segment& s = segment_of(key);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return nullptr;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

void DocContentCache::put(const DocContentKey& key, std::shared_ptr<const std::string> content) {
  if (!content) return;
  constexpr uint64_t kSegmentBytes = kMaxBytes / kSegments;
  constexpr size_t kSegmentEntries = kMaxEntries / kSegments;
  const uint64_t weight = content->size();
  if (weight > kSegmentBytes / 4) return;
  Segment& s = segment_of(key);
  // Contents that leave are freed after the lock is released.
  std::list<Segment::Entry> evicted;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (auto it = s.map.find(key); it != s.map.end()) {
      // Another thread decoded it meanwhile: the same bytes.
      s.lru.splice(s.lru.begin(), s.lru, it->second);
      return;
    }
    while (!s.lru.empty() &&
           (s.bytes + weight > kSegmentBytes || s.map.size() + 1 > kSegmentEntries)) {
      auto last = std::prev(s.lru.end());
      s.bytes -= last->second->size();
      s.map.erase(last->first);
      evicted.splice(evicted.begin(), s.lru, last);
    }
    s.lru.emplace_front(key, std::move(content));
    s.map.emplace(key, s.lru.begin());
    s.bytes += weight;
  }
}

size_t DocContentCache::size() const {
  size_t n = 0;
  for (const Segment& s : segments_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.map.size();
  }
  return n;
}

uint64_t DocContentCache::bytes() const {
  uint64_t n = 0;
  for (const Segment& s : segments_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.bytes;
  }
  return n;
}

}  // namespace korvane::query
