// A map with a fixed bound and no eviction order: an insertion into a full cache empties it
// first. A cache may also be bounded by the bytes of its values (`Weigh` gives a value's bytes):
// an insertion that would pass the byte bound empties it first too, and a value larger than the
// whole bound is not kept. Values are shared pointers, so a value handed out stays valid after the
// cache is emptied or dropped. The mutex is held only for one lookup, insertion or hand-over, never
// while a value is computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvane::query {

// The weight of values in a cache bounded by count only.
struct NoWeight {
  template <typename V>
  uint64_t operator()(const V&) const {
    return 0;
  }
};

template <typename K, typename V, typename Hash = std::hash<K>, typename Weigh = NoWeight,
          uint64_t kMaxBytes = UINT64_MAX>
class BoundedCache {
 public:
  static constexpr size_t kCapacity = 512;
  static constexpr uint64_t kByteBound = kMaxBytes;

  BoundedCache() = default;
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  std::optional<V> get(const K& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Empties a cache holding kCapacity entries or more, then inserts, replacing a value that
  // another thread may have inserted for the same key meanwhile.
  void put(const K& key, V value) {
    uint64_t w = Weigh()(value);
    if (w > kMaxBytes) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (map_.size() >= kCapacity) {
      map_.clear();
      bytes_ = 0;
    } else if (auto it = map_.find(key); it != map_.end()) {
      bytes_ -= Weigh()(it->second);
      map_.erase(it);
    }
    if (w > kMaxBytes - bytes_) {
      map_.clear();
      bytes_ = 0;
    }
    map_.emplace(key, std::move(value));
    bytes_ += w;
  }

  // Takes over `old`'s entries (the same shared values) when this cache is empty; a cache that
  // already holds entries keeps them and receives nothing. Locks `old` before this one.
  void inherit_from(const BoundedCache& old) {
    if (&old == this) return;
    std::lock_guard<std::mutex> lock_old(old.mu_);
    std::lock_guard<std::mutex> lock_new(mu_);
    if (map_.empty()) {
      map_ = old.map_;
      bytes_ = old.bytes_;
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return map_.size();
  }
  // The summed weight of the values held.
  uint64_t bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V, Hash> map_;
  uint64_t bytes_ = 0;
};

}  // namespace korvane::query
