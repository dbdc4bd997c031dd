// The open BM25 plane of one model, in the vector plane's segment order so that global row ids
// coincide. BM25 with k1 = 1 and b = 0.35 over (3 × first-line count + rest count); terms in more
// than 40 % of all rows are ignored. Immutable once built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "embed/bm25_segment.h"
#include "embed/segment_paths.h"
#include "types/result.h"

namespace korvane::embed {

class Bm25Set {
 public:
  static Result<std::optional<Bm25Set>> reopen(const Bm25Set* previous, const std::string& dir,
                                               std::string_view model);
  // As VecSet::open_segments: the segments `paths` (in that order), segment i also counting the
  // rows of `extra_dead[i]` (when given) as deleted.
  static Result<std::optional<Bm25Set>> open_segments(
      const Bm25Set* previous, const std::vector<std::string>& paths,
      const std::vector<std::set<uint32_t>>& extra_dead = {});

  // At most k rows with positive scores, by descending score, ties by ascending global row.
  std::vector<ScoredRow> search_where(std::string_view query, size_t k,
                                      const std::function<bool(uint32_t)>& accept) const;
  std::vector<ScoredRow> search(std::string_view query, size_t k) const;
  // Segment k's rows, tombstoned rows as empty pairs. k must be below segment_count().
  std::vector<RowTf> rows_tf_of(size_t k) const;
  // Records the rows as deleted in the segments' side files; ids past the last row are dropped.
  Status tombstone_on_disk(const std::set<uint32_t>& rows) const;

  size_t segment_count() const { return segments_.size(); }
  const std::shared_ptr<const ChunkBm25>& segment(size_t i) const { return segments_[i]; }
  const std::string& segment_path(size_t i) const { return segments_[i]->path(); }
  uint32_t segment_rows(size_t i) const { return segments_[i]->n_rows(); }
  uint32_t segment_start(size_t i) const { return starts_[i]; }
  const std::set<uint32_t>& segment_tombs(size_t i) const { return tombs_[i]; }

 private:
  std::vector<std::shared_ptr<const ChunkBm25>> segments_;
  std::vector<SegmentStamp> stamps_;
  std::vector<std::set<uint32_t>> tombs_;
  std::vector<uint32_t> starts_;
};

}  // namespace korvane::embed
