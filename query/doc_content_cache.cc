/*
 * Caches decoded contents under shard, docid and blob, weighing each entry by its byte length. get
 * answers null on a miss and put drops a null content, so a null from get always means absent.
 */
#include "query/doc_content_cache.h"

#include <utility>

namespace korvane::query {

size_t DocContentCache::KeyHash::operator()(const DocContentKey& k) const {
  uint64_t h = uint64_t(BlobIdHash()(k.blob));
  h ^= k.shard + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= uint64_t(k.docid) * 0xff51afd7ed558ccdull;
  return size_t(h ^ (h >> 29));
}

std::shared_ptr<const std::string> DocContentCache::get(const DocContentKey& key) {
  return lru_.get(key).value_or(nullptr);
}

void DocContentCache::put(const DocContentKey& key, std::shared_ptr<const std::string> content) {
  if (!content) return;
  const uint64_t weight = content->size();
  // Another thread that decoded it meanwhile kept the same bytes.
  lru_.put(key, std::move(content), weight, [](const auto&) { return false; });
}

}  // namespace korvane::query
