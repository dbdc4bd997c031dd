/*
 * Opens a model's BM25 segments in order, reusing unchanged ones from an earlier set, and keeps
 * each segment's tombstones and its first global row id. A search sums BM25 contributions per
 * segment in per-row score arrays, skipping tombstoned rows and terms that are too common. It
 * keeps each segment's top k and then cuts the merged list to k again. Tombstones are recorded
 * only in side files; a reopen is needed to see them.
 */
#include "embed/bm25_set.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "embed/segment_reuse.h"
#include "embed/tomb_side.h"

namespace korvane::embed {
namespace {

// Greater score keys come first; equal keys fall back to the lower global row, which gives a
// deterministic order for tied scores.
void sort_and_cut(std::vector<ScoredRow>& r, size_t k) {
  std::sort(r.begin(), r.end(), [](const ScoredRow& a, const ScoredRow& b) {
    int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  });
  if (r.size() > k) r.resize(k);
}

}  // namespace

Result<std::optional<Bm25Set>> Bm25Set::reopen(const Bm25Set* previous, const std::string& dir,
                                               std::string_view model) {
  // The paths are given in the segment order the vector plane uses, so global row ids match.
  return open_segments(previous, bm25::segment_paths(dir, model));
}

Result<std::optional<Bm25Set>> Bm25Set::open_segments(
    const Bm25Set* previous, const std::vector<std::string>& paths,
    const std::vector<std::set<uint32_t>>& extra_dead) {
  // A model with no segments yields an empty optional, not an error.
  if (paths.empty()) return std::optional<Bm25Set>();
  Bm25Set set;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    SegmentStamp stamp = segment_stamp(p);
    std::shared_ptr<const ChunkBm25> seg;
    if (previous != nullptr) {
      // When the previous set holds a segment for this path matching the stamp, it is shared
      // instead of mapped again.
      seg = unchanged_segment(previous->segments_, previous->stamps_, p, stamp);
    }
    if (!seg) {
      KORVANE_ASSIGN_OR_RETURN(ChunkBm25 opened, ChunkBm25::open_path(p));
      seg = std::make_shared<const ChunkBm25>(std::move(opened));
    }
    // Tombstones are recomputed even for reused segments, so a side file written since the last
    // open takes effect.
    KORVANE_ASSIGN_OR_RETURN(std::set<uint32_t> tombs, dead_rows(*seg, p));
    if (i < extra_dead.size()) add_dead_rows(tombs, extra_dead[i], seg->n_rows());
    set.segments_.push_back(std::move(seg));
    set.stamps_.push_back(stamp);
    set.tombs_.push_back(std::move(tombs));
  }
  // The starts are running sums of row counts: rows 3 and 2 give starts 0 and 3. A total past 2^32
  // - 1 is refused.
  uint32_t start = 0;
  for (const auto& s : set.segments_) {
    set.starts_.push_back(start);
    if (__builtin_add_overflow(start, s->n_rows(), &start)) {
      return Error::invalid_data("too many bm25 rows");
    }
  }
  return std::optional<Bm25Set>(std::move(set));
}

std::vector<ScoredRow> Bm25Set::search_where(std::string_view query, size_t k,
                                             const std::function<bool(uint32_t)>& accept) const {
  if (k == 0) return {};
  uint64_t live = 0, n = 0;
  double weighted = 0;
  for (size_t i = 0; i < segments_.size(); ++i) {
    uint64_t rows = segments_[i]->n_rows();
    // Clamped at zero, so a segment with more tombstones than rows cannot wrap the count.
    live += rows > tombs_[i].size() ? rows - tombs_[i].size() : 0;
    n += rows;
    // Each segment's mean length is weighted by its row count, which gives the mean over all rows.
    weighted += double(rows) * (segments_[i]->avg_rest() + segments_[i]->avg_first());
  }
  if (live == 0) return {};
  std::vector<std::string> terms = bm25::query_terms(query);
  const double nd = double(n);
  const double avgdl = n == 0 ? 1.0 : std::max(1.0, weighted / nd);
  // With n = 5, the cut is 2: a term in 3 or more rows is skipped.
  const uint64_t cut = uint64_t(std::floor(0.4 * nd));
  std::vector<std::vector<double>> scores(segments_.size());
  std::vector<std::vector<uint32_t>> touched(segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) scores[i].assign(segments_[i]->n_rows(), 0.0);
  for (const std::string& term : terms) {
    uint64_t df = 0;
    for (const auto& s : segments_) df += s->doc_freq(term);
    // df counts postings in all segments, tombstoned rows included.
    if (df == 0 || df > cut) continue;
    double d = double(std::min<uint64_t>(df, UINT32_MAX));
    // With n = 5 and df = 2: ln(3.5 / 2.5 + 1) = ln 2.4 ≈ 0.875.
    double idf = std::log((nd - d + 0.5) / (d + 0.5) + 1.0);
    for (size_t i = 0; i < segments_.size(); ++i) {
      segments_[i]->score_into_excluding(term, tombs_[i], scores[i], touched[i], idf, avgdl);
    }
  }
  std::vector<ScoredRow> all;
  for (size_t i = 0; i < segments_.size(); ++i) {
    auto& t = touched[i];
    // Sorting and deduplicating the touched rows visits each row once, in ascending order.
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    std::vector<ScoredRow> part;
    for (uint32_t r : t) {
      // The filter sees global ids; rows with no positive score are left out.
      if (scores[i][r] > 0.0 && accept(starts_[i] + r)) {
        part.emplace_back(starts_[i] + r, float(scores[i][r]));
      }
    }
    // No segment can contribute more than k rows to the global top k, so each is cut before the
    // merge.
    sort_and_cut(part, k);
    all.insert(all.end(), part.begin(), part.end());
  }
  sort_and_cut(all, k);
  return all;
}

std::vector<ScoredRow> Bm25Set::search(std::string_view query, size_t k) const {
  return search_where(query, k, [](uint32_t) { return true; });
}

std::vector<RowTf> Bm25Set::rows_tf_of(size_t k) const {
  std::vector<RowTf> rows = segments_[k]->rows_tf();
  for (uint32_t r : tombs_[k]) {
    // The guard skips tombstone ids at or beyond the rows the segment decodes.
    if (r < rows.size()) rows[r] = RowTf();
  }
  return rows;
}

Status Bm25Set::tombstone_on_disk(const std::set<uint32_t>& rows) const {
  if (segments_.empty()) return ok_status();
  std::vector<std::set<uint32_t>> copy = tombs_;
  for (uint32_t g : rows) {
    // starts_[0] is 0, so upper_bound returns at least 1. For g = 4 with starts {0, 3}, it returns
    // 2, giving segment 1 and local row 1.
    size_t i = size_t(std::upper_bound(starts_.begin(), starts_.end(), g) - starts_.begin()) - 1;
    uint32_t local = g - starts_[i];
    if (local < segments_[i]->n_rows()) copy[i].insert(local);
  }
  for (size_t i = 0; i < segments_.size(); ++i) {
    // Only segments that gained ids are rewritten, each with its complete set, old ids included.
    if (copy[i].size() > tombs_[i].size()) {
      KORVANE_TRY_STATUS(index::write_tomb_side(segments_[i]->path(), copy[i]));
    }
  }
  return ok_status();
}

}  // namespace korvane::embed
