/*
 * Builds, for one vector set, a flat table giving each global row the shard, docid and language
 * that the engine's (repository, path) lookup gives, and keeps the last few such tables per
 * engine. build walks every row once. answers_for and answers_any check the table's weak
 * references to segments against a set, or against expiry. RowPlaceCache::of returns a kept table
 * that matches, or else builds one outside the lock and stores it.
 */
#include "query/row_places.h"

#include <algorithm>
#include <cstring>

#include "query/engine.h"

namespace korvane::query {

std::shared_ptr<const RowPlaces> RowPlaces::build(const Engine& engine, const embed::VecSet& set) {
  const index::ShardSet& shards = engine.shards();
  // A place stores the shard plus one in 16 bits, so the shard count must stay below UINT16_MAX.
  if (shards.size() >= UINT16_MAX) return nullptr;
  auto table = std::make_shared<RowPlaces>();
  for (size_t i = 0; i < set.segment_count(); ++i) table->segments_.push_back(set.segment(i));
  table->rows_ = set.total_rows();
  table->places_ = HugePageSlice(size_t(table->rows_) * sizeof(Place));
  // Zeroing leaves every row skipped below with shard_plus_one 0, which place() reports as not
  // found.
  if (table->rows_ != 0) std::memset(table->places_.data(), 0, table->places_.size());
  Place* places = reinterpret_cast<Place*>(table->places_.data());
  static_assert(sizeof(Lang) <= sizeof(uint16_t));
  for (uint64_t row = 0; row < table->rows_; ++row) {
    const embed::VecRowMeta* meta = set.row_meta(uint32_t(row));
    if (meta == nullptr) continue;
    std::optional<DocAddr> at = engine.locate_doc(meta->repo, meta->path);
    if (!at || at->shard >= shards.size()) continue;
    std::optional<index::DocView> doc = shards.shard(at->shard).doc_view(at->docid);
    if (!doc) continue;
    // Shard 0 is stored as 1, so that 0 keeps meaning absent.
    places[row] = Place{at->docid, uint16_t(at->shard + 1), uint16_t(doc->lang)};
  }
  return table;
}

bool RowPlaces::answers_for(const embed::VecSet& set) const {
  if (set.segment_count() != segments_.size() || set.total_rows() != rows_) return false;
  for (size_t i = 0; i < segments_.size(); ++i) {
    // A segment alive in `set` cannot share its address with an expired one.
    std::shared_ptr<const embed::VecIndex> held = segments_[i].lock();
    if (!held || held.get() != set.segment(i).get()) return false;
  }
  return true;
}

bool RowPlaces::answers_any() const {
  return std::none_of(segments_.begin(), segments_.end(),
                      [](const std::weak_ptr<const embed::VecIndex>& s) { return s.expired(); });
}

std::shared_ptr<const RowPlaces> RowPlaceCache::of(const Engine& engine,
                                                   const embed::VecSet& set) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::shared_ptr<const RowPlaces>& t : kept_) {
      if (t->answers_for(set)) return t;
    }
  }
  std::shared_ptr<const RowPlaces> built = RowPlaces::build(engine, set);
  if (!built) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // Tables of sets whose segments are gone answer for nothing again.
  std::erase_if(kept_, [](const std::shared_ptr<const RowPlaces>& t) { return !t->answers_any(); });
  // Drops the oldest entry when four tables are held, since kept_ is ordered most recent last.
  if (kept_.size() == kKept) kept_.erase(kept_.begin());
  kept_.push_back(built);
  return built;
}

}  // namespace korvane::query
