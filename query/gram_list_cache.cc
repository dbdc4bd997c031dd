#include "query/gram_list_cache.h"

#include <utility>

namespace korvane::query {

uint64_t GramListCache::weight_of(const Entry& e) {
  return 64 + (e.docs ? e.docs->size() * sizeof(index::DocAddr) : 0);
}

GramListCache::Segment& GramListCache::segment_of(uint64_t key) {
  return segments_[(key * 0x9e3779b97f4a7c15ull >> 56) % kSegments];
}

std::optional<GramListCache::Entry> GramListCache::get(Gram gram, bool ignore_case) {
  const uint64_t key = key_of(gram, ignore_case);
  Segment& s = segment_of(key);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

void GramListCache::put(Gram gram, bool ignore_case, Entry entry) {
  constexpr uint64_t kSegmentBytes = kMaxBytes / kSegments;
  constexpr size_t kSegmentEntries = kMaxEntries / kSegments;
  const uint64_t weight = weight_of(entry);
  if (weight > kSegmentBytes / 4) return;
  const uint64_t key = key_of(gram, ignore_case);
  Segment& s = segment_of(key);
  // Lists that leave are freed after the lock is released.
  std::list<Segment::Item> evicted;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (auto it = s.map.find(key); it != s.map.end()) {
      // Another search worked it out meanwhile: the same weight, and the same documents if any.
      if (it->second->second.docs || !entry.docs) {
        s.lru.splice(s.lru.begin(), s.lru, it->second);
        return;
      }
      s.bytes -= weight_of(it->second->second);
      evicted.splice(evicted.begin(), s.lru, it->second);
      s.map.erase(it);
    }
    while (!s.lru.empty() &&
           (s.bytes + weight > kSegmentBytes || s.map.size() + 1 > kSegmentEntries)) {
      auto last = std::prev(s.lru.end());
      s.bytes -= weight_of(last->second);
      s.map.erase(last->first);
      evicted.splice(evicted.begin(), s.lru, last);
    }
    s.lru.emplace_front(key, std::move(entry));
    s.map.emplace(key, s.lru.begin());
    s.bytes += weight;
  }
}

size_t GramListCache::size() const {
  size_t n = 0;
  for (const Segment& s : segments_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace korvane::query
