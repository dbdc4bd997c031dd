// Decompressed document contents kept for the next searches of a long-running server, so that a
// document verified again costs a lookup instead of its decompression.
//
// A key names the shard file (Shard::identity), the docid and the document's BlobId: a shard's
// documents never change while its file exists, and a re-index or a merge writes its documents
// into new files with new identities, so an entry can never answer for content that changed.
// Engines opened over newer shards share their predecessor's cache (Engine::inherit_caches):
// entries of shards still open are hits, those of shards gone are never asked for again and
// leave as the least recently used. Only contents that decoded are kept, so a damaged document
// is read (and its damage reported) on every search, as without the cache.
//
// Bounded by bytes and entries (a SegmentedLru); no lock is held while a content is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "query/segmented_lru.h"
#include "types/blob_id.h"

namespace korvane::query {

struct DocContentKey {
  uint64_t shard = 0;  // Shard::identity
  uint32_t docid = 0;
  BlobId blob;
  bool operator==(const DocContentKey&) const = default;
};

class DocContentCache {
 public:
  static constexpr size_t kSegments = 16;
  // Held at most, contents summed; a content larger than a quarter of a segment's part is not
  // kept.
  static constexpr uint64_t kMaxBytes = 256ull << 20;
  static constexpr size_t kMaxEntries = 64 * 1024;

  DocContentCache() = default;
  DocContentCache(const DocContentCache&) = delete;
  DocContentCache& operator=(const DocContentCache&) = delete;

  std::shared_ptr<const std::string> get(const DocContentKey& key);
  void put(const DocContentKey& key, std::shared_ptr<const std::string> content);

  size_t size() const { return lru_.size(); }
  uint64_t bytes() const { return lru_.bytes(); }

 private:
  struct KeyHash {
    size_t operator()(const DocContentKey& k) const;
  };
  SegmentedLru<DocContentKey, std::shared_ptr<const std::string>, KeyHash, kSegments> lru_{
      kMaxBytes, kMaxEntries};
};

}  // namespace korvane::query
