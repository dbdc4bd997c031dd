/*
 * Decides which segments of a model's vector and BM25 planes to merge, and merges them:
 * dead_fraction and compaction_plan choose, compact_vectors_opts does the work under the plane
 * lock, and plane_models lists the models that have segments. The merge gathers each live row of
 * the planned segments with its vector, stored form and BM25 term frequencies, sorts them by
 * repository, path and start, and publishes them as one new pair. Deletions found afterwards in
 * the old segments' side files are written onto the new pair before the publication is finished; a
 * failure at that stage abandons the new pair.
 */
#include "embed/compaction.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include "core/parallel.h"
#include "core/utf8.h"
#include "embed/bm25_segment.h"
#include "embed/bm25_set.h"
#include "embed/pipeline_incremental.h"
#include "embed/pipeline_planes.h"
#include "embed/pipeline_works.h"
#include "embed/plane_lock.h"
#include "embed/segment_removal.h"
#include "embed/tomb_side.h"
#include "embed/vec_index.h"
#include "embed/vec_set.h"

namespace korvane::embed::pipeline {
namespace {

// A dead fraction above this rewrites every segment, whatever their count.
constexpr double kDeadThreshold = 0.3;
// With a low dead fraction, up to this many segments are left as they are.
constexpr size_t kMaxSegmentsUnmerged = 8;

// One live row on its way into the merged pair.
struct MergedRow {
  size_t segment = 0;  // position in the set
  uint32_t row = 0;    // local row in that segment
  VecRowMeta meta;
  std::vector<float> vector;
  std::optional<StoredRow> stored;  // int8 rows travel as stored
  RowTf tf;
};

}  // namespace

// Example: rows {100, 50} and tombstoned {10, 60} give live 90 + 0 and total 150, so 1 − 90/150 =
// 0.4. A count of tombstones above its rows adds no live rows, and positions past the end of
// `tombstoned` count none.
double dead_fraction(std::span<const uint64_t> rows, std::span<const uint64_t> tombstoned) {
  uint64_t live = 0, total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    uint64_t t = i < tombstoned.size() ? tombstoned[i] : 0;
    live += rows[i] > t ? rows[i] - t : 0;
    total += rows[i];
  }
  if (total == 0) return 0.0;
  return 1.0 - double(live) / double(total);
}

std::optional<std::vector<size_t>> compaction_plan(std::span<const uint64_t> rows, double dead,
                                                   bool force) {
  std::vector<size_t> plan;
  if (force || dead > kDeadThreshold) {
    for (size_t i = 0; i < rows.size(); ++i) plan.push_back(i);
    return plan;
  }
  if (rows.size() <= kMaxSegmentsUnmerged) return std::nullopt;
  // With `>=` a later segment of equal size replaces the earlier one, so for rows {5, 9, 9, ...}
  // position 2 is the one left out.
  size_t largest = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= rows[largest]) largest = i;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != largest) plan.push_back(i);
  }
  // For 9 segments the plan holds 8 ascending positions.
  return plan;
}

Result<bool> compact_vectors_opts(const std::string& data_dir, std::string_view model, bool force) {
  struct stat st {};
  // A data folder that does not exist is no error: there are no planes to compact.
  if (::stat(data_dir.c_str(), &st) != 0) return false;  // no data folder: no planes
  KORVANE_ASSIGN_OR_RETURN(PlaneLock plane_lock, lock_planes(data_dir, model));
  // Parked ".stale" files of both planes are deleted before the sets are opened.
  index::reap_stale(vec_dir(data_dir));
  index::reap_stale(bm25_dir(data_dir));

  KORVANE_ASSIGN_OR_RETURN(std::optional<PlaneSets> sets, open_sets(data_dir, model));
  // A model lacking either plane has no pairs to merge.
  if (!sets || !sets->vec || !sets->bm25) return false;
  std::shared_ptr<const VecSet> vecs = std::move(sets->vec);
  std::shared_ptr<const Bm25Set> bm25s = std::move(sets->bm25);
  sets.reset();

  const size_t n_segments = vecs->segment_count();
  std::vector<uint64_t> rows(n_segments), tombstoned(n_segments);
  for (size_t i = 0; i < n_segments; ++i) {
    rows[i] = vecs->segment_rows(i);
    // Counts of tombstones as the set was opened; later ones are forwarded after publication.
    tombstoned[i] = vecs->segment_tombs(i).size();
  }
  std::optional<std::vector<size_t>> plan =
      compaction_plan(rows, dead_fraction(rows, tombstoned), force);
  if (!plan) return false;
  const auto started = std::chrono::steady_clock::now();

  // Rows are merged row for row with their BM25 twins: a twin that holds another number of rows
  // cannot be paired, and is refused before anything is read or written.
  for (size_t pos : *plan) {
    if (vecs->segment_rows(pos) != bm25s->segment_rows(pos)) {
      return Error::invalid_data("vector segment " + vecs->segment_path(pos) + " holds " +
                                 std::to_string(vecs->segment_rows(pos)) +
                                 " rows but its bm25 twin " + bm25s->segment_path(pos) + " holds " +
                                 std::to_string(bm25s->segment_rows(pos)) +
                                 "; rebuild the model's planes");
    }
  }

  // Segments are gathered in parallel (reading back BM25 rows is the dear part), each into its
  // own list; the lists are joined in plan order, which keeps the gathering order.
  std::vector<std::vector<MergedRow>> parts(plan->size());
  parallel::for_each(0, plan->size(), [&](size_t p) {
    const size_t pos = (*plan)[p];
    const VecIndex& seg = *vecs->segment(pos);
    const std::set<uint32_t>& tombs = vecs->segment_tombs(pos);
    std::vector<RowTf> tfs = bm25s->rows_tf_of(pos);
    const uint32_t n = vecs->segment_rows(pos);
    std::vector<MergedRow>& out = parts[p];
    // Room for the rows less the tombstones, clamped at zero.
    out.reserve(n - std::min<size_t>(n, tombs.size()));
    // A row past the BM25 rows read back is not gathered, so the two planes stay aligned row for
    // row.
    for (uint32_t r = 0; r < n && r < tfs.size(); ++r) {
      if (tombs.contains(r)) continue;
      // Row metadata is addressed by the set's global row: the segment's start plus the local row;
      // a row without metadata is skipped.
      const VecRowMeta* meta = vecs->row_meta(vecs->segment_start(pos) + r);
      if (meta == nullptr) continue;
      out.push_back(
          MergedRow{pos, r, *meta, seg.row_vector(r), seg.stored_row(r), std::move(tfs[r])});
    }
  });
  std::vector<MergedRow> merged;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  merged.reserve(total);
  for (auto& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(merged));
    part = {};
  }
  // A stable sort keeps rows with equal keys in gathering order, which is plan order and then
  // local row.
  std::stable_sort(merged.begin(), merged.end(), [](const MergedRow& a, const MergedRow& b) {
    if (a.meta.repo != b.meta.repo) return a.meta.repo < b.meta.repo;
    if (a.meta.path != b.meta.path) return a.meta.path < b.meta.path;
    return a.meta.start < b.meta.start;
  });

  PairIntent intent;
  for (size_t pos : *plan) intent.replaced.push_back(vecs->segment_path(pos));
  const std::vector<std::string>& old_vec = intent.replaced;
  const size_t dim = vecs->dim();
  vecs.reset();  // the maps of the merged segments go before they are removed
  bm25s.reset();

  std::vector<std::pair<size_t, uint32_t>> sources;
  std::vector<std::pair<VecRowMeta, std::vector<float>>> vec_rows;
  std::vector<RowTf> bm25_rows;
  std::vector<std::optional<StoredRow>> stored_rows;
  sources.reserve(merged.size());
  stored_rows.reserve(merged.size());
  vec_rows.reserve(merged.size());
  bm25_rows.reserve(merged.size());
  // The parallel lists share one index per merged row; `sources` keeps each row's segment and
  // local row for forwarding tombstones.
  for (MergedRow& m : merged) {
    sources.emplace_back(m.segment, m.row);
    vec_rows.emplace_back(std::move(m.meta), std::move(m.vector));
    stored_rows.push_back(std::move(m.stored));
    bm25_rows.push_back(std::move(m.tf));
  }
  // The gathered rows, now moved out, give back their memory before publication.
  merged = {};
  const uint64_t n_rows = sources.size();

  // publish_pair writes the vector segment from `vec_rows` and `stored_rows`, and the callback
  // writes its BM25 twin from the term frequencies at the path it is given.
  KORVANE_ASSIGN_OR_RETURN(auto paths, publish_pair(
                                           data_dir, model, dim, std::move(vec_rows),
                                           [&](const std::string& bm25_path) {
                                             return ChunkBm25::create_from_tf(bm25_path,
                                                                              std::move(bm25_rows));
                                           },
                                           intent, std::move(stored_rows)));
  const auto& [vec_path, bm25_path] = paths;

  // deleted[i] holds the side file ids of old_vec[i], in plan order, matching the segment
  // positions in `sources`.
  std::vector<std::set<uint32_t>> deleted;
  for (const std::string& p : old_vec) {
    auto ids = index::read_tomb_side(p);
    if (!ids.ok()) {
      // A side file damaged while the merge ran: its deletions cannot be forwarded.
      abandon_publication(data_dir, vec_path);
      return std::move(ids).error();
    }
    deleted.emplace_back(ids->begin(), ids->end());
  }
  // Deletions of old (segment, row) pairs are mapped onto row positions in the new pair through
  // `sources`.
  std::set<uint32_t> forwarded = forwarded_tombstones(sources, *plan, deleted);
  if (!forwarded.empty()) {
    Status w = index::write_tomb_side(vec_path, forwarded);
    // The BM25 twin gets the same set, written only when the vector side file succeeded.
    if (w.ok()) w = index::write_tomb_side(bm25_path, forwarded);
    if (!w.ok()) {
      // Without its forwarded tombstones the pair would show retired rows again.
      abandon_publication(data_dir, vec_path);
      return std::move(w).error();
    }
    log_forwarded(forwarded.size());
  }

  // The publication is finished only once any forwarded tombstones are on disk.
  KORVANE_TRY_STATUS(finish_publication(data_dir, vec_path, intent));
  log_compacted(plan->size(), n_rows, millis_since(started));
  return true;
}

// Scans both planes; the set merges ids found in both and yields them in byte order.
std::vector<std::string> plane_models(const std::string& data_dir) {
  std::set<std::string> ids;
  auto scan = [&](const std::string& dir, std::string_view ext) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      // Names no longer than the extension, not ending in it, or not valid UTF-8 are skipped.
      if (name.size() <= ext.size() || !name.ends_with(ext) || !utf8::is_valid(name)) continue;
      std::string_view stem = name.substr(0, name.size() - ext.size());
      // A delta: the model's file id, ".d" and the digits of its name.
      size_t dot = stem.rfind(".d");
      if (dot != std::string_view::npos && dot > 0 && dot + 2 < stem.size() &&
          stem.find_first_not_of("0123456789", dot + 2) == std::string_view::npos) {
        stem = stem.substr(0, dot);
      }
      // Stems that are empty or start with a dot are not taken for models.
      if (!stem.empty() && stem.front() != '.') ids.emplace(stem);
    }
    ::closedir(d);
  };
  scan(vec_dir(data_dir), ".vrvec");
  scan(bm25_dir(data_dir), ".vrbm25");
  return {ids.begin(), ids.end()};
}

}  // namespace korvane::embed::pipeline
