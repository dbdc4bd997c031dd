// The two searches of one vector segment (the graph walk and the sign-bit prefilter scan), and
// the prefilter on its own for searches over several segments.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/huge_pages.h"
#include "core/parallel.h"
#include "embed/dot_kernels.h"
#include "embed/vec_index.h"
#include "embed/vec_search_dot.h"

namespace korvane::embed {
namespace {

using Cand = PrefilterCandidate;

// A function object, not a function: the heap and selection algorithms inline it.
constexpr auto cand_less = [](const Cand& a, const Cand& b) {
  return a.dist != b.dist ? a.dist < b.dist : a.rank < b.rank;
};

size_t sat_mul(size_t a, size_t b) {
  size_t r;
  return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// What the prefilter compares a row's sign bits with: the query's sign bits and, when some of the
// query's components are 0 (or NaN), the mask of those that are not. A row's distance counts the
// differing bits under the mask only: a zero component adds nothing to any row's score, yet its
// sign bit (set, as for a positive value) would differ from every row's negative components
// there. Sparse queries, as the random-indexing embedder's are (most components 0), would
// otherwise be ranked by how few negative components a row has rather than by its agreement with
// the query.
struct QueryBits {
  const uint8_t* signs = nullptr;
  const uint8_t* mask = nullptr;  // null: every bit counts
};

// The query bits in owned buffers.
struct OwnedQueryBits {
  std::vector<uint8_t> signs;
  std::vector<uint8_t> mask;
  QueryBits view() const { return {signs.data(), mask.empty() ? nullptr : mask.data()}; }
};

// Fills the query's sign bytes and its mask of counted components (ceil(length / 8) bytes each);
// false when every component counts (the mask is then not needed).
bool fill_query_bits(std::span<const float> q, uint8_t* signs, uint8_t* mask) {
  sign_bits(q, signs);
  std::fill(mask, mask + (q.size() + 7) / 8, uint8_t(0));
  bool all = true;
  for (size_t i = 0; i < q.size(); ++i) {
    const bool counts = q[i] < 0.0f || q[i] > 0.0f;
    all = all && counts;
    if (counts) mask[i / 8] = uint8_t(mask[i / 8] | (1u << (i % 8)));
  }
  return !all;
}

OwnedQueryBits query_bits(std::span<const float> q) {
  OwnedQueryBits b;
  b.signs.resize((q.size() + 7) / 8);
  b.mask.resize(b.signs.size());
  if (!fill_query_bits(q, b.signs.data(), b.mask.data())) b.mask.clear();
  return b;
}

// The distances of `count` consecutive rows from the query.
void distances(const uint8_t* rows, size_t stride, const QueryBits& q, size_t count,
               uint32_t* out) {
  if (q.mask == nullptr) {
    hamming_rows(rows, stride, q.signs, count, out);
  } else {
    hamming_rows_masked(rows, stride, q.signs, q.mask, count, out);
  }
}

void keep_smallest(std::vector<Cand>& c, size_t keep) {
  if (c.size() <= keep) return;
  std::nth_element(c.begin(), c.begin() + ptrdiff_t(keep), c.end(), cand_less);
  c.resize(keep);
}

// The `keep` smallest candidates by (distance, rank) among the rows lo … hi - 1 accepted by
// `qualifies`, where `rank` maps a row to its tie-breaking rank. The distances are computed in
// batches; the kept ones sit in a max-heap, so a row is looked at further (and `qualifies`
// called) only when it would displace the largest kept one.
template <typename Qualifies, typename Rank>
std::vector<Cand> scan_rows(const uint8_t* signs, size_t stride, const QueryBits& qs, uint32_t lo,
                            uint32_t hi, size_t keep, const Qualifies& qualifies,
                            const Rank& rank) {
  if (keep == 0) return {};
  std::vector<Cand> heap;
  heap.reserve(std::min<size_t>(keep, hi - lo));
  constexpr uint32_t kBatch = 256;
  uint32_t dist[kBatch];
  for (uint32_t base = lo; base < hi; base += std::min(kBatch, hi - base)) {
    const uint32_t count = std::min(kBatch, hi - base);
    distances(signs + size_t(base) * stride, stride, qs, count, dist);
    for (uint32_t i = 0; i < count; ++i) {
      const bool full = heap.size() >= keep;
      if (full && dist[i] > heap.front().dist) continue;
      const uint32_t row = base + i;
      const Cand c{dist[i], rank(row), row};
      if (full && !cand_less(c, heap.front())) continue;
      if (!qualifies(row)) continue;
      if (full) {
        std::pop_heap(heap.begin(), heap.end(), cand_less);
        heap.back() = c;
      } else {
        heap.push_back(c);
      }
      std::push_heap(heap.begin(), heap.end(), cand_less);
    }
  }
  return heap;
}

// Of candidates (or rows) in row order with their distances given by `dist_of`, the largest
// distance kept, `last`, and the largest rank kept at that distance: the `keep` smallest by
// (distance, rank) are those nearer than `last` and those at `last` up to that rank. Found from
// the counts of each distance, so that only the ranks of the rows at `last` are ordered.
struct Cutoff {
  uint32_t last = 0;
  uint32_t rank = 0;
};
template <typename Dist, typename Rank>
Cutoff cutoff_of(size_t count, size_t keep, size_t max_dist, const Dist& dist_of,
                 const Rank& rank_of) {
  ScratchFrame frame;
  std::vector<uint32_t> heap_at;
  std::span<uint32_t> at = frame.take_or_heap(max_dist + 1, heap_at);
  std::fill(at.begin(), at.end(), 0u);
  for (size_t i = 0; i < count; ++i) ++at[dist_of(i)];
  Cutoff cut;
  size_t below = 0;  // rows nearer than `last`, all kept
  while (below + at[cut.last] < keep) below += at[cut.last++];
  std::vector<uint32_t> heap_ranks;
  std::span<uint32_t> ranks = frame.take_or_heap(at[cut.last], heap_ranks);
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (dist_of(i) == cut.last) ranks[n++] = rank_of(i);
  }
  const size_t need = keep - below;  // at least 1
  std::nth_element(ranks.begin(), ranks.begin() + ptrdiff_t(need - 1), ranks.end());
  cut.rank = ranks[need - 1];
  return cut;
}

// scan_rows when every row qualifies: all distances first, then the cutoff from their counts.
// The same rows as scan_rows (ranks are distinct, so (distance, rank) is a total order), in row
// order, written to `out` (room for min(keep, hi - lo)); returns how many.
template <typename Rank>
size_t select_rows_into(const uint8_t* signs, size_t stride, const QueryBits& qs, uint32_t lo,
                        uint32_t hi, size_t keep, const Rank& rank, std::span<Cand> out) {
  if (keep == 0) return 0;
  ScratchFrame frame;
  std::vector<uint32_t> heap_dist;
  const std::span<uint32_t> dist = frame.take_or_heap(hi - lo, heap_dist);
  distances(signs + size_t(lo) * stride, stride, qs, dist.size(), dist.data());
  size_t n = 0;
  if (dist.size() <= keep) {
    for (uint32_t i = 0; i < dist.size(); ++i) out[n++] = {dist[i], rank(lo + i), lo + i};
    return n;
  }
  const Cutoff cut = cutoff_of(
      dist.size(), keep, stride * 8, [&](size_t i) { return dist[i]; },
      [&](size_t i) { return rank(lo + uint32_t(i)); });
  for (uint32_t i = 0; i < dist.size(); ++i) {
    if (dist[i] > cut.last) continue;
    const uint32_t r = rank(lo + i);
    if (dist[i] < cut.last || r <= cut.rank) out[n++] = {dist[i], r, lo + i};
  }
  return n;
}

template <typename Rank>
std::vector<Cand> select_rows(const uint8_t* signs, size_t stride, const QueryBits& qs, uint32_t lo,
                              uint32_t hi, size_t keep, const Rank& rank) {
  std::vector<Cand> out(std::min<size_t>(keep, hi - lo));
  out.resize(select_rows_into(signs, stride, qs, lo, hi, keep, rank, std::span<Cand>(out)));
  return out;
}

// keep_smallest that leaves the candidates kept in the order they come in.
void keep_smallest_in_order(std::vector<Cand>& c, size_t keep, size_t max_dist) {
  if (c.size() <= keep) return;
  const Cutoff cut = cutoff_of(
      c.size(), keep, max_dist, [&](size_t i) { return c[i].dist; },
      [&](size_t i) { return c[i].rank; });
  std::erase_if(c, [&](const Cand& x) {
    return x.dist > cut.last || (x.dist == cut.last && x.rank > cut.rank);
  });
}

// Score descending by the total order, row ascending.
void sort_and_cut(std::vector<ScoredRow>& r, size_t k) {
  std::sort(r.begin(), r.end(), [](const ScoredRow& a, const ScoredRow& b) {
    int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  });
  if (r.size() > k) r.resize(k);
}

// The prefilter over every row of a segment, in blocks run on the pool, their candidate lists
// joined in block order and cut to `keep`. `filter` null accepts every row. Blocks of the
// counted selection (every row qualifies) hold at least 32768 rows, those of the heap 8192: the
// selection over a segment of some ten thousand rows takes less time on the calling thread than
// handing half of it to a pool thread that must be woken for it.
// How prefilter_all splits a segment: blocks of the counted selection (every row qualifies)
// hold at least 32768 rows, those of the heap 8192. The selection over a segment of some ten
// thousand rows takes less time on the calling thread than handing half of it to a pool thread
// that must be woken for it.
struct PrefilterPlan {
  bool all_qualify = false;
  size_t block = 0;
  size_t blocks = 0;
};
PrefilterPlan prefilter_plan(const VecIndex& ix, const std::set<uint32_t>& exclude,
                             const std::function<bool(uint32_t)>* filter) {
  const uint32_t n = ix.n_rows();
  const size_t threads = size_t(std::max(1, parallel::max_concurrency()));
  const bool deletions = !ix.tombstones().empty() || !exclude.empty();
  PrefilterPlan plan;
  plan.all_qualify = !deletions && filter == nullptr;
  plan.block = std::max<size_t>(plan.all_qualify ? 32768 : 8192, n / threads);
  plan.blocks = (size_t(n) + plan.block - 1) / plan.block;
  return plan;
}

// The prefilter over every row of a segment, in blocks run on the pool, their candidate lists
// joined in block order and cut to `keep`. `filter` null accepts every row.
template <typename Rank>
std::vector<Cand> prefilter_all(const VecIndex& ix, const QueryBits& qs, size_t keep,
                                const std::set<uint32_t>& exclude,
                                const std::function<bool(uint32_t)>* filter, const Rank& rank) {
  const uint32_t n = ix.n_rows();
  const std::set<uint32_t>& tombs = ix.tombstones();
  const PrefilterPlan plan = prefilter_plan(ix, exclude, filter);
  const bool deletions = !tombs.empty() || !exclude.empty();
  const size_t block = plan.block, blocks = plan.blocks;
  const bool all_qualify = plan.all_qualify;
  auto qualifies = [&](uint32_t r) {
    return !(deletions && (tombs.count(r) || exclude.count(r))) && (!filter || (*filter)(r));
  };
  auto scan = [&](size_t b) {
    uint32_t lo = uint32_t(b * block), hi = uint32_t(std::min<size_t>(n, (b + 1) * block));
    if (all_qualify) {
      return select_rows(ix.sign_bytes().data(), ix.sign_stride(), qs, lo, hi, keep, rank);
    }
    return scan_rows(ix.sign_bytes().data(), ix.sign_stride(), qs, lo, hi, keep, qualifies, rank);
  };
  std::vector<Cand> cands;
  if (blocks == 1) {
    cands = scan(0);
  } else if (blocks > 1) {
    std::vector<std::vector<Cand>> per(blocks);
    parallel::for_each(0, blocks, [&](size_t b) { per[b] = scan(b); });
    for (auto& p : per) cands.insert(cands.end(), p.begin(), p.end());
  }
  if (all_qualify) {
    keep_smallest_in_order(cands, keep, ix.sign_stride() * 8);  // blocks in row order
  } else {
    keep_smallest(cands, keep);
  }
  return cands;
}

// The prefilter over the given runs of one repository, run on the pool, their candidate lists
// joined in run order and cut to `keep`.
template <typename Rank>
std::vector<Cand> prefilter_runs(const VecIndex& ix, const QueryBits& qs, size_t keep,
                                 const std::set<uint32_t>& exclude,
                                 const std::vector<RepoRun>& runs, const Rank& rank) {
  const std::set<uint32_t>& tombs = ix.tombstones();
  const bool deletions = !tombs.empty() || !exclude.empty();
  auto qualifies = [&](uint32_t r) { return !(deletions && (tombs.count(r) || exclude.count(r))); };
  std::vector<std::vector<Cand>> per(runs.size());
  parallel::for_each(0, runs.size(), [&](size_t i) {
    per[i] = scan_rows(ix.sign_bytes().data(), ix.sign_stride(), qs, runs[i].first, runs[i].end,
                       keep, qualifies, rank);
  });
  std::vector<Cand> cands;
  for (auto& p : per) cands.insert(cands.end(), p.begin(), p.end());
  keep_smallest(cands, keep);
  return cands;
}

// The runs of `repo` and the number of rows they hold.
std::pair<std::vector<RepoRun>, size_t> runs_of(const VecIndex& ix, std::string_view repo) {
  std::vector<RepoRun> runs;
  size_t rows = 0;
  for (const RepoRun& r : ix.repo_runs()) {
    if (r.repo == repo) {
      runs.push_back(r);
      rows += r.end - r.first;
    }
  }
  return {std::move(runs), rows};
}

constexpr auto kRowRank = [](uint32_t row) { return row; };

// Query sign bytes kept on the stack, at most (dimensions up to 4096).
constexpr size_t kMaxQuerySignBytes = 512;

}  // namespace

// Scores the kept candidates exactly, in row order, and drops NaN scores. Float rows are loaded
// ahead (they lie far apart in the segment); int8 rows are summed a few side by side, which
// keeps as many rows streaming in as the CPU's own prefetching follows. Many candidates of rows
// mapped from the file are scored in runs of consecutive ones on the pool: after a pause each
// page of them costs a trap on a virtual machine, which one thread would pay for serially.
std::vector<ScoredRow> VecIndex::rescore(std::span<const float> query,
                                         std::vector<PrefilterCandidate>& cands) const {
  std::vector<ScoredRow> out(cands.size());
  out.resize(rescore_into(query, cands, out));
  return out;
}

size_t VecIndex::rescore_into(std::span<const float> query, std::span<PrefilterCandidate> cands,
                              std::span<ScoredRow> out) const {
  auto by_row = [](const Cand& a, const Cand& b) { return a.row < b.row; };
  if (!std::is_sorted(cands.begin(), cands.end(), by_row)) {
    std::sort(cands.begin(), cands.end(), by_row);
  }
  constexpr size_t kAhead = 2;      // float rows loaded ahead of the one scored
  constexpr size_t kRunRows = 256;  // candidates a pool task scores
  ScratchFrame frame;
  std::vector<float> heap_scores;
  const std::span<float> scores = frame.take_or_heap(cands.size(), heap_scores);
  auto score_floats = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi && i < lo + kAhead; ++i) prefetch_row(cands[i].row);
    for (size_t i = lo; i < hi; ++i) {
      if (i + kAhead < hi) prefetch_row(cands[i + kAhead].row);
      scores[i] = score(query, cands[i].row);
    }
  };
  const size_t n = std::min(dim_, query.size());
  auto score_codes = [&](size_t lo, size_t hi) {
    const float* row_scales = scales();
    const int8_t* row_codes = codes();
    // The rows of the group after this one, fetched while this one is summed (the last group
    // of the run fetches nothing); a short group ahead is filled with its last row.
    const int8_t* ahead[kDotRowsAtOnce];
    auto rows_at = [&](size_t i, const int8_t** rows) {
      for (size_t r = 0; r < kDotRowsAtOnce; ++r) {
        rows[r] = row_codes + size_t(cands[std::min(i + r, hi - 1)].row) * dim_;
      }
    };
    if (lo < hi) rows_at(lo, ahead);
    for (size_t i = lo; i < hi; i += kDotRowsAtOnce) {
      const size_t m = std::min(kDotRowsAtOnce, hi - i);
      const int8_t* rows[kDotRowsAtOnce];
      std::copy(ahead, ahead + kDotRowsAtOnce, rows);
      const bool more = i + kDotRowsAtOnce < hi;
      if (more) rows_at(i + kDotRowsAtOnce, ahead);
      float dots[kDotRowsAtOnce];
      dot_i8_f32_rows(rows, m, query.data(), n, dots, more ? ahead : nullptr);
      for (size_t r = 0; r < m; ++r) {
        float scale;
        std::memcpy(&scale, row_scales + cands[i + r].row, 4);
        scores[i + r] = scale * dots[r];  // as score() gives it
      }
    }
  };
  auto score_run = [&](size_t lo, size_t hi) {
    if (storage_ == Storage::kMappedI8) {
      score_codes(lo, hi);
    } else {
      score_floats(lo, hi);
    }
  };
  // Rows held in memory of the process's own (huge pages where allowed) cost no trap a page:
  // scored here, since waking the pool after a pause costs more than the loop saves.
  if (cands.size() <= kRunRows || held() != nullptr) {
    score_run(0, cands.size());
  } else {
    parallel::for_ranges(0, cands.size(), kRunRows, score_run, parallel::Split::kGrain);
  }
  size_t kept = 0;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (!std::isnan(scores[i])) out[kept++] = {cands[i].row, scores[i]};
  }
  return kept;
}

std::vector<ScoredRow> VecIndex::search_where(std::span<const float> query, size_t k,
                                              const std::set<uint32_t>& exclude,
                                              const std::function<bool(uint32_t)>& filter) const {
  const uint32_t n = n_rows();
  const size_t dead = std::max(tombstones_.size(), exclude.size());
  if (k == 0 || n <= dead || query.size() != dim_) return {};
  if (graph_ && storage_ != Storage::kMappedI8) return graph_search(query, k, exclude, filter);

  const size_t keep = prefilter_keep(k, n - dead);
  const OwnedQueryBits qs = query_bits(query);
  std::vector<Cand> cands = prefilter_all(*this, qs.view(), keep, exclude, &filter, kRowRank);
  std::vector<ScoredRow> out = rescore(query, cands);
  sort_and_cut(out, k);
  return out;
}

std::vector<ScoredRow> VecIndex::graph_search(std::span<const float> query, size_t k,
                                              const std::set<uint32_t>& exclude,
                                              const std::function<bool(uint32_t)>& filter) const {
  const Hnsw& g = *graph_;
  if (float_count_ != uint64_t(g.node_count()) * query.size() || !g.entry_point()) return {};
  const size_t ef = std::max<size_t>(100, sat_mul(10, k));
  // The marks are the thread's own, reused from query to query: a fresh array of n marks per
  // query would cost more than the walk itself on a large graph.
  HnswVisited& visited = HnswVisited::for_this_thread();
  visited.reserve_nodes(g.node_count());
  uint32_t cur = *g.entry_point();
  for (size_t level = g.top_level(cur); level >= 1; --level) {
    auto r = g.search_layer(query, floats_, cur, 1, level, visited);
    if (!r.empty()) cur = r.front().second;
  }
  std::vector<ScoredRow> out;
  for (const auto& [d, node] : g.search_layer(query, floats_, cur, ef, 0, visited)) {
    if (tombstones_.count(node) || exclude.count(node) || !filter(node)) continue;
    float s = score(query, node);
    if (!std::isnan(s)) out.emplace_back(node, s);
  }
  sort_and_cut(out, k);
  return out;
}

std::vector<ScoredRow> VecIndex::search_in_repo(std::span<const float> query, size_t k,
                                                const std::set<uint32_t>& exclude,
                                                std::string_view repo) const {
  auto [runs, rows] = runs_of(*this, repo);
  if (runs.empty() || k == 0 || query.size() != dim_) return {};
  const OwnedQueryBits qs = query_bits(query);
  const size_t keep = prefilter_keep(k, std::max<size_t>(rows, 1));
  std::vector<Cand> cands = prefilter_runs(*this, qs.view(), keep, exclude, runs, kRowRank);
  std::vector<ScoredRow> out = rescore(query, cands);
  sort_and_cut(out, k);
  return out;
}

std::vector<PrefilterCandidate> VecIndex::nearest(std::span<const float> query, size_t keep,
                                                  const std::set<uint32_t>& exclude,
                                                  const std::function<bool(uint32_t)>* filter,
                                                  const std::string_view* in_repo) const {
  if (keep == 0 || query.size() != dim_) return {};
  const OwnedQueryBits qs = query_bits(query);
  const std::span<const uint32_t> ranks = key_ranks();
  auto rank = [ranks](uint32_t row) { return ranks.empty() ? row : ranks[row]; };
  if (in_repo != nullptr) {
    auto [runs, rows] = runs_of(*this, *in_repo);
    return prefilter_runs(*this, qs.view(), std::min(keep, rows), exclude, runs, rank);
  }
  return prefilter_all(*this, qs.view(), std::min<size_t>(keep, n_rows()), exclude, filter, rank);
}

size_t VecIndex::nearest_into(std::span<const float> query, size_t keep,
                              const std::set<uint32_t>& exclude,
                              const std::function<bool(uint32_t)>* filter,
                              const std::string_view* in_repo,
                              std::span<PrefilterCandidate> out) const {
  keep = std::min<size_t>(keep, n_rows());
  const PrefilterPlan plan = prefilter_plan(*this, exclude, filter);
  if (keep == 0 || query.size() != dim_ || in_repo != nullptr || !plan.all_qualify ||
      plan.blocks != 1) {
    const std::vector<PrefilterCandidate> cands = nearest(query, keep, exclude, filter, in_repo);
    std::copy(cands.begin(), cands.end(), out.begin());
    return cands.size();
  }
  // One block of the counted selection: its rows are the prefilter's, in row order, as
  // prefilter_all keeps them.
  uint8_t signs[kMaxQuerySignBytes], mask[kMaxQuerySignBytes];
  OwnedQueryBits heap_qs;
  QueryBits qs{signs, mask};
  if (sign_stride() > sizeof signs) {
    heap_qs = query_bits(query);
    qs = heap_qs.view();
  } else if (!fill_query_bits(query, signs, mask)) {
    qs.mask = nullptr;
  }
  const std::span<const uint32_t> ranks = key_ranks();
  auto rank = [ranks](uint32_t row) { return ranks.empty() ? row : ranks[row]; };
  return select_rows_into(sign_bytes().data(), sign_stride(), qs, 0, n_rows(), keep, rank, out);
}

size_t prefilter_keep(size_t k, size_t rows) {
  const size_t floor = std::max<size_t>(256, sat_mul(8, k));
  return std::min(
      rows, std::max(floor, rows / kPrefilterRowsPerKept + (rows % kPrefilterRowsPerKept != 0)));
}

}  // namespace korvane::embed
