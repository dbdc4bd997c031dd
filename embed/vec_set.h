// The open vector plane of one model: its base segment and deltas, numbered together by global
// row ids (segment i's row r is starts[i] + r). Immutable once built; reopening shares the
// segments whose files did not change and re-reads every side file.
//
// Searches answer alike whatever the layout of the same live rows in segments: the sign-bit
// prefilter keeps the nearest rows of the whole set, equal distances and equal scores are decided
// by the rows' keys (compare_row_keys), and a row seen in two segments (the same chunk in an old
// and a new segment, as while a full embed replaces the plane) is answered once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/segment_paths.h"
#include "embed/vec_index.h"
#include "types/result.h"

namespace korvane::embed {

class VecSet {
 public:
  // Nothing when the model has no segment in `dir`.
  static Result<std::optional<VecSet>> reopen(const VecSet* previous, const std::string& dir,
                                              std::string_view model);
  // The set of the segments `paths` of `dir` (in that order) rather than of all those listed;
  // segment i also counts the rows of `extra_dead[i]` (when given) as deleted. Nothing for an
  // empty list.
  static Result<std::optional<VecSet>> open_segments(
      const VecSet* previous, const std::string& dir, std::string_view model,
      const std::vector<std::string>& paths,
      const std::vector<std::set<uint32_t>>& extra_dead = {});

  // At most k rows, by descending score, equal scores by row key.
  std::vector<ScoredRow> search_repo(std::span<const float> query, size_t k,
                                     std::string_view repo) const;
  // `filter` is called from several threads.
  std::vector<ScoredRow> search_where(std::span<const float> query, size_t k,
                                      const std::function<bool(const VecRowMeta&)>& filter) const;
  std::vector<ScoredRow> search(std::span<const float> query, size_t k) const;

  // The metadata of a global row; null for an id this set never handed out.
  const VecRowMeta* row_meta(uint32_t global) const;
  std::vector<uint32_t> live_rows() const;
  // Records the rows as deleted in the segments' side files; ids past the last row are dropped.
  // This set is unchanged: the deletions show in sets opened later.
  Status tombstone_on_disk(const std::set<uint32_t>& rows) const;

  size_t dim() const { return dim_; }
  size_t segment_count() const { return segments_.size(); }
  const std::shared_ptr<const VecIndex>& segment(size_t i) const { return segments_[i]; }
  const std::string& segment_path(size_t i) const { return segments_[i]->path(); }
  uint32_t segment_rows(size_t i) const { return segments_[i]->n_rows(); }
  uint32_t segment_start(size_t i) const { return starts_[i]; }
  const std::set<uint32_t>& segment_tombs(size_t i) const { return tombs_[i]; }
  const SegmentStamp& segment_stamp_of(size_t i) const { return stamps_[i]; }
  uint64_t total_rows() const;

 private:
  // The segment of a global id and its local row; nothing past the last row.
  std::optional<std::pair<size_t, uint32_t>> locate(uint32_t global) const;
  // The searches: every row, those `filter` accepts, or those of `repo`.
  std::vector<ScoredRow> search_merged(std::span<const float> query, size_t k,
                                       const std::function<bool(const VecRowMeta&)>* filter,
                                       const std::string_view* repo) const;
  // search_merged over a set of one segment searched by the prefilter (`keep` candidates).
  std::vector<ScoredRow> search_one(std::span<const float> query, size_t k, size_t keep,
                                    const std::function<bool(const VecRowMeta&)>* filter,
                                    const std::string_view* repo) const;

  std::vector<std::shared_ptr<const VecIndex>> segments_;
  std::vector<SegmentStamp> stamps_;
  std::vector<std::set<uint32_t>> tombs_;
  std::vector<uint32_t> starts_;
  size_t dim_ = 0;
};

}  // namespace korvane::embed
