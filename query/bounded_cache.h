// A map with a fixed bound and no eviction order: an insertion into a full cache empties it
// first. Values are shared pointers, so a value handed out stays valid after the cache is
// emptied or dropped. The mutex is held only for one lookup, insertion or hand-over, never while
// a value is computed.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvane::query {

template <typename K, typename V, typename Hash = std::hash<K>>
class BoundedCache {
 public:
  static constexpr size_t kCapacity = 512;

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
    std::lock_guard<std::mutex> lock(mu_);
    if (map_.size() >= kCapacity) map_.clear();
    map_.insert_or_assign(key, std::move(value));
  }

  // Takes over `old`'s entries (the same shared values) when this cache is empty; a cache that
  // already holds entries keeps them and receives nothing. Locks `old` before this one.
  void inherit_from(const BoundedCache& old) {
    if (&old == this) return;
    std::lock_guard<std::mutex> lock_old(old.mu_);
    std::lock_guard<std::mutex> lock_new(mu_);
    if (map_.empty()) map_ = old.map_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace korvane::query
