// A cache bounded by bytes and entries, split into segments with a mutex and an LRU list each,
// for values that are cheap to copy (handles). A mutex is held for one lookup or insertion; the
// values that leave are released after it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvane::query {

template <class Key, class Value, class Hash, size_t kSegments>
class SegmentedLru {
 public:
  SegmentedLru(uint64_t max_bytes, size_t max_entries)
      : segment_bytes_(max_bytes / kSegments), segment_entries_(max_entries / kSegments) {}
  SegmentedLru(const SegmentedLru&) = delete;
  SegmentedLru& operator=(const SegmentedLru&) = delete;

  std::optional<Value> get(const Key& key) {
    Segment& s = segment_of(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }

  // Keeps `value`, weighing `weight` bytes, as the most recently used entry; one heavier than a
  // quarter of a segment is not kept. An entry already there for `key` stays (made the most
  // recently used) unless `replace(old value)` says it should give way.
  template <class Replace>
  void put(const Key& key, Value value, uint64_t weight, Replace replace) {
    if (weight > segment_bytes_ / 4) return;
    Segment& s = segment_of(key);
    std::list<Item> evicted;
    std::lock_guard<std::mutex> lock(s.mu);
    if (auto it = s.map.find(key); it != s.map.end()) {
      if (!replace(it->second->value)) {
        s.lru.splice(s.lru.begin(), s.lru, it->second);
        return;
      }
      s.bytes -= it->second->weight;
      evicted.splice(evicted.begin(), s.lru, it->second);
      s.map.erase(it);
    }
    while (!s.lru.empty() &&
           (s.bytes + weight > segment_bytes_ || s.map.size() + 1 > segment_entries_)) {
      auto last = std::prev(s.lru.end());
      s.bytes -= last->weight;
      s.map.erase(last->key);
      evicted.splice(evicted.begin(), s.lru, last);
    }
    s.lru.push_front(Item{key, std::move(value), weight});
    s.map.emplace(key, s.lru.begin());
    s.bytes += weight;
  }

  size_t size() const {
    size_t n = 0;
    for (const Segment& s : segments_) {
      std::lock_guard<std::mutex> lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  uint64_t bytes() const {
    uint64_t n = 0;
    for (const Segment& s : segments_) {
      std::lock_guard<std::mutex> lock(s.mu);
      n += s.bytes;
    }
    return n;
  }

 private:
  struct Item {
    Key key;
    Value value;
    uint64_t weight = 0;
  };
  struct Segment {
    mutable std::mutex mu;
    std::list<Item> lru;  // most recently used first
    std::unordered_map<Key, typename std::list<Item>::iterator, Hash> map;
    uint64_t bytes = 0;
  };
  Segment& segment_of(const Key& key) {
    return segments_[(uint64_t(Hash()(key)) * 0x9e3779b97f4a7c15ull >> 56) % kSegments];
  }

  const uint64_t segment_bytes_;
  const size_t segment_entries_;
  Segment segments_[kSegments];
};

}  // namespace korvane::query
