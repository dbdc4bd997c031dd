// The documents a process has decompressed whole, their frame checksum matching: a row whose
// document is known so need not be decompressed again only to learn that it reads, when its
// text is not wanted (a semantic search reads every row's document of its pool, but shows few).
//
// A document is named by its shard file (Shard::identity) and docid. A shard's documents never
// change while its file exists, and a re-index or a merge writes them into new files with new
// identities, so an entry never answers for another content; entries of shards gone are never
// asked for again. Only documents that decoded are added: a damaged one is read (and its damage
// recorded) by every search that meets it, as before. Thread-safe; bounded by kMaxDocs docids
// (counted per shard up to its largest docid added), and an addition past the bound empties the
// set first.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvane::query {

class ReadableDocs {
 public:
  static constexpr uint64_t kMaxDocs = uint64_t(1) << 27;  // 16 MiB of bits

  ReadableDocs() = default;
  ReadableDocs(const ReadableDocs&) = delete;
  ReadableDocs& operator=(const ReadableDocs&) = delete;

  bool contains(uint64_t shard, uint32_t docid) const;
  void add(uint64_t shard, uint32_t docid);
  // Whether nothing was added (or the set was emptied since).
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::vector<uint64_t>> bits_;  // per shard, docid → bit
  uint64_t slots_ = 0;                                        // bits held, all shards
};

}  // namespace korvane::query
