// Where every row of a vector set lives among an engine's visible documents: the shard, docid
// and language that looking a row up by its (repository, path) gives, for all rows at once. A
// semantic search looks up its pool of some hundreds of rows per call; through this table each
// is one read of eight bytes instead of a hash probe, a path string and a record, so a call
// after an idle spell touches a few pages of it instead of hundreds across the heap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/huge_pages.h"
#include "embed/vec_set.h"
#include "types/lang.h"

namespace korvane::query {

class Engine;

// Immutable once built. It answers for the engine it was built from (whose shards do not change)
// and for the set whose segments it names: a set opened later over other segments (a new
// segment, a compaction, a re-embed) is not answered by it.
class RowPlaces {
 public:
  struct Place {
    uint32_t docid = 0;
    uint16_t shard_plus_one = 0;  // 0: the row or its document is not among the visible ones
    uint16_t lang = 0;            // the document's Lang
    size_t shard() const { return size_t(shard_plus_one) - 1; }
  };

  // Nothing when the engine has more shards than a place can name.
  static std::shared_ptr<const RowPlaces> build(const Engine& engine, const embed::VecSet& set);

  // Whether this table was built over exactly the segments of `set`, still alive.
  bool answers_for(const embed::VecSet& set) const;
  // Whether every segment it was built over is still alive (some set may still ask for it).
  bool answers_any() const;
  // The place of a global row; null for a row past the last or one not found.
  const Place* place(uint32_t row) const {
    if (row >= rows_) return nullptr;
    const Place* p = reinterpret_cast<const Place*>(places_.data()) + row;
    return p->shard_plus_one != 0 ? p : nullptr;
  }
  Lang lang(const Place& p) const { return static_cast<Lang>(p.lang); }

 private:
  std::vector<std::weak_ptr<const embed::VecIndex>> segments_;
  HugePageSlice places_;  // on pages shared with the segments' own tables
  uint64_t rows_ = 0;
};

// The tables an engine has built, for the last few vector sets asked about. Safe to call from
// several threads; a table is built outside the lock (two first callers may both build one).
class RowPlaceCache {
 public:
  std::shared_ptr<const RowPlaces> of(const Engine& engine, const embed::VecSet& set) const;

 private:
  static constexpr size_t kKept = 4;
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<const RowPlaces>> kept_;  // most recent last
};

}  // namespace korvane::query
