#include "embed/vec_set.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "core/huge_pages.h"
#include "embed/model_file_id.h"
#include "embed/segment_reuse.h"
#include "embed/tomb_side.h"

namespace korvane::embed {

namespace {

// A scored row with its metadata, the first eight bytes of its hash and, where the ranking has
// one, its place as one integer.
struct RankedRow {
  uint64_t order;
  ScoredRow row;
  const VecRowMeta* meta;
  uint64_t hash8;
};

uint64_t hash_prefix(const VecRowMeta& m) {
  uint64_t h;
  std::memcpy(&h, m.hash.data(), sizeof h);
  return h;
}

// The keys of the rows answered so far, as places in `ranked`. Rows of one key share its content
// hash, so a row is compared whole only with those of its hash's first eight bytes.
class SeenKeys {
 public:
  // The slots lie in `frame` (on the heap when it has no room). `key_ids`, when given, are the
  // one segment's VecIndex::key_ids() by row: rows of one hash prefix are then told apart by
  // them instead of by their metadata.
  SeenKeys(std::span<const RankedRow> ranked, ScratchFrame& frame, const uint32_t* key_ids)
      : ranked_(ranked), key_ids_(key_ids) {
    bits_ = 4;
    while ((size_t(1) << bits_) < 2 * ranked.size()) ++bits_;
    slots_ = frame.take_or_heap(size_t(1) << bits_, heap_slots_);
    std::fill(slots_.begin(), slots_.end(), kEmpty);
  }
  // False when a row of the same key was inserted before. The rows inserted keep their places.
  bool insert(size_t place) {
    const RankedRow& m = ranked_[place];
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t((m.hash8 * 0x9E3779B97F4A7C15ull) >> (64 - bits_));;
         i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        slots_[i] = uint32_t(place);
        return true;
      }
      const RankedRow& at = ranked_[slots_[i]];
      if (at.hash8 == m.hash8 && same_key(at, m)) return false;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  bool same_key(const RankedRow& a, const RankedRow& b) const {
    if (key_ids_ != nullptr) return key_ids_[a.row.first] == key_ids_[b.row.first];
    return compare_row_keys(*a.meta, *b.meta) == 0;
  }

  std::span<const RankedRow> ranked_;
  const uint32_t* key_ids_;
  unsigned bits_;
  std::span<uint32_t> slots_;
  std::vector<uint32_t> heap_slots_;
};

// The first k rows of distinct keys in the order `less` (a total order): only the first k rows
// are put in order, and the rest as well only when rows of keys answered before leave fewer
// than k.
template <typename Less>
std::vector<ScoredRow> first_distinct_keys(std::span<RankedRow> ranked, size_t k,
                                           ScratchFrame& frame, const uint32_t* key_ids,
                                           const Less& less) {
  size_t sorted = std::min(k, ranked.size());
  std::nth_element(ranked.begin(), ranked.begin() + ptrdiff_t(sorted), ranked.end(), less);
  std::sort(ranked.begin(), ranked.begin() + ptrdiff_t(sorted), less);
  SeenKeys seen(ranked, frame, key_ids);
  std::vector<ScoredRow> out;
  out.reserve(sorted);
  for (size_t i = 0; i < ranked.size() && out.size() < k; ++i) {
    if (i == sorted) {
      std::sort(ranked.begin() + ptrdiff_t(sorted), ranked.end(), less);
      sorted = ranked.size();
    }
    if (seen.insert(i)) out.push_back(ranked[i].row);
  }
  return out;
}

}  // namespace

Result<std::optional<VecSet>> VecSet::reopen(const VecSet* previous, const std::string& dir,
                                             std::string_view model) {
  return open_segments(previous, dir, model, index::segment_paths(dir, model));
}

Result<std::optional<VecSet>> VecSet::open_segments(
    const VecSet* previous, const std::string& dir, std::string_view model,
    const std::vector<std::string>& paths, const std::vector<std::set<uint32_t>>& extra_dead) {
  if (paths.empty()) return std::optional<VecSet>();
  const std::filesystem::path base = std::filesystem::path(dir) / (model_file_id(model) + ".vrvec");
  VecSet set;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    SegmentStamp stamp = segment_stamp(p);
    std::shared_ptr<const VecIndex> seg;
    if (previous != nullptr) {
      seg = unchanged_segment(previous->segments_, previous->stamps_, p, stamp);
    }
    if (!seg) {
      if (i == 0 && std::filesystem::path(p) == base) {
        KORVANE_ASSIGN_OR_RETURN(auto opened, VecIndex::open(dir, model));
        if (!opened) return Error(p + " vanished", ErrorKind::kNotFound);
        seg = std::move(opened);
      } else {
        KORVANE_ASSIGN_OR_RETURN(VecIndex opened, VecIndex::open_file(p));
        seg = std::make_shared<const VecIndex>(std::move(opened));
      }
    }
    KORVANE_ASSIGN_OR_RETURN(std::set<uint32_t> tombs, dead_rows(*seg, p));
    if (i < extra_dead.size()) add_dead_rows(tombs, extra_dead[i], seg->n_rows());
    set.segments_.push_back(std::move(seg));
    set.stamps_.push_back(stamp);
    set.tombs_.push_back(std::move(tombs));
  }
  set.dim_ = set.segments_[0]->dim();
  for (const auto& s : set.segments_) {
    if (s->dim() != set.dim_) return Error::invalid_data("vector segments disagree on dim");
  }
  uint32_t start = 0;
  for (const auto& s : set.segments_) {
    set.starts_.push_back(start);
    if (__builtin_add_overflow(start, s->n_rows(), &start)) {
      return Error::invalid_data("too many vector rows");
    }
  }
  return std::optional<VecSet>(std::move(set));
}

uint64_t VecSet::total_rows() const {
  return starts_.empty() ? 0 : uint64_t(starts_.back()) + segments_.back()->n_rows();
}

std::optional<std::pair<size_t, uint32_t>> VecSet::locate(uint32_t g) const {
  if (starts_.empty() || uint64_t(g) >= total_rows()) return std::nullopt;
  auto it = std::upper_bound(starts_.begin(), starts_.end(), g);
  size_t i = size_t(it - starts_.begin()) - 1;
  return std::make_pair(i, g - starts_[i]);
}

const VecRowMeta* VecSet::row_meta(uint32_t g) const {
  auto at = locate(g);
  if (!at) return nullptr;
  return &segments_[at->first]->metas()[at->second];
}

std::vector<ScoredRow> VecSet::search_merged(std::span<const float> query, size_t k,
                                             const std::function<bool(const VecRowMeta&)>* filter,
                                             const std::string_view* repo) const {
  if (k == 0 || query.size() != dim_) return {};
  // The rows that can qualify: the repository's, or every live row (a filter's share is not
  // known before the scan).
  size_t rows = 0;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const VecIndex& seg = *segments_[i];
    if (repo != nullptr) {
      for (const RepoRun& run : seg.repo_runs()) {
        if (run.repo == *repo) rows += run.end - run.first;
      }
    } else {
      rows += seg.n_rows() - std::min<size_t>(seg.n_rows(), tombs_[i].size());
    }
  }
  const size_t keep = prefilter_keep(k, std::max<size_t>(rows, 1));
  auto meta = [this](size_t seg, uint32_t row) -> const VecRowMeta& {
    return segments_[seg]->metas()[row];
  };
  // A graph walk filters the rows it meets near the query: with a filter that keeps few rows
  // (a caller's repositories among many) it could answer fewer than k of the rows that pass.
  // Filtered searches scan every row's sign bits instead, so they answer the filter's k best.
  auto walks = [&](const VecIndex& seg) {
    return repo == nullptr && filter == nullptr && seg.graph() != nullptr &&
           seg.storage() != VecIndex::Storage::kMappedI8;
  };
  if (segments_.size() == 1 && !walks(*segments_[0])) {
    return search_one(query, k, keep, filter, repo);
  }

  // The prefilter's candidates of every segment (each its own `keep` nearest, ties by key), then
  // the `keep` nearest keys of them all, each key once: the same rows whatever segments hold
  // them.
  struct Candidate {
    size_t seg;
    PrefilterCandidate c;
  };
  std::vector<Candidate> cands;
  std::vector<ScoredRow> scored;  // global rows
  for (size_t i = 0; i < segments_.size(); ++i) {
    const VecIndex& seg = *segments_[i];
    const auto& metas = seg.metas();
    std::function<bool(uint32_t)> accepts = [&](uint32_t r) { return (*filter)(metas[r]); };
    if (walks(seg)) {
      // A graph walk gives its own best rows; they join the merge as they are.
      static const std::function<bool(uint32_t)> kAll = [](uint32_t) { return true; };
      for (auto [r, s] : seg.search_where(query, k, tombs_[i], kAll)) {
        scored.emplace_back(starts_[i] + r, s);
      }
      continue;
    }
    std::vector<PrefilterCandidate> own =
        seg.nearest(query, keep, tombs_[i], filter ? &accepts : nullptr, repo);
    for (const PrefilterCandidate& c : own) cands.push_back({i, c});
  }
  auto key_less = [](const VecRowMeta* a, const VecRowMeta* b) {
    return compare_row_keys(*a, *b) < 0;
  };
  if (segments_.size() > 1) {
    std::sort(cands.begin(), cands.end(), [&](const Candidate& a, const Candidate& b) {
      if (a.c.dist != b.c.dist) return a.c.dist < b.c.dist;
      int c = compare_row_keys(meta(a.seg, a.c.row), meta(b.seg, b.c.row));
      if (c != 0) return c < 0;
      return std::tie(a.seg, a.c.row) < std::tie(b.seg, b.c.row);
    });
    std::set<const VecRowMeta*, decltype(key_less)> kept(key_less);
    size_t n = 0;
    for (size_t i = 0; i < cands.size() && kept.size() < keep; ++i) {
      if (kept.insert(&meta(cands[i].seg, cands[i].c.row)).second) cands[n++] = cands[i];
    }
    cands.resize(n);
  }
  // Grouped by segment (rescore puts each segment's candidates in row order itself).
  if (segments_.size() > 1) {
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      return std::tie(a.seg, a.c.row) < std::tie(b.seg, b.c.row);
    });
  }
  for (size_t lo = 0; lo < cands.size();) {
    size_t hi = lo;
    std::vector<PrefilterCandidate> part;
    while (hi < cands.size() && cands[hi].seg == cands[lo].seg) part.push_back(cands[hi++].c);
    const size_t seg = cands[lo].seg;
    for (auto [r, s] : segments_[seg]->rescore(query, part))
      scored.emplace_back(starts_[seg] + r, s);
    lo = hi;
  }

  // Score descending, then row key; a chunk found twice is answered once.
  // On the thread's scratch page (the heap when it has no room): a call's own buffer, reused.
  ScratchFrame frame;
  std::vector<RankedRow> heap_ranked;
  std::span<RankedRow> ranked = frame.take_or_heap(scored.size(), heap_ranked);
  size_t n = 0;
  for (const ScoredRow& r : scored) {
    const VecRowMeta* m = row_meta(r.first);
    ranked[n++] = {0, r, m, hash_prefix(*m)};
  }
  return first_distinct_keys(ranked, k, frame, nullptr, [](const RankedRow& a, const RankedRow& b) {
    int32_t ka = total_order_key(a.row.second), kb = total_order_key(b.row.second);
    if (ka != kb) return ka > kb;
    int c = compare_row_keys(*a.meta, *b.meta);
    return c != 0 ? c < 0 : a.row.first < b.row.first;
  });
}

std::vector<ScoredRow> VecSet::search_one(std::span<const float> query, size_t k, size_t keep,
                                          const std::function<bool(const VecRowMeta&)>* filter,
                                          const std::string_view* repo) const {
  const VecIndex& seg = *segments_[0];
  const std::vector<VecRowMeta>& metas = seg.metas();
  std::function<bool(uint32_t)> accepts = [&](uint32_t r) { return (*filter)(metas[r]); };
  // Every buffer of the call on the thread's scratch page (the heap when it has no room): the
  // prefilter's candidates, their scores and their ranking.
  ScratchFrame frame;
  std::vector<PrefilterCandidate> heap_own;
  const std::span<PrefilterCandidate> own =
      frame.take_or_heap(std::min<size_t>(keep, seg.n_rows()), heap_own);
  const size_t n_own =
      seg.nearest_into(query, keep, tombs_[0], filter ? &accepts : nullptr, repo, own);
  std::vector<ScoredRow> heap_scored;
  const std::span<ScoredRow> scored = frame.take_or_heap(n_own, heap_scored);
  const size_t n_scored = seg.rescore_into(query, own.first(n_own), scored);

  // Score descending, then row key; a chunk found twice is answered once. One segment's key
  // ranks order its rows by key, then row: that order in one integer. Its global rows are its
  // local ones.
  std::vector<RankedRow> heap_ranked;
  const std::span<RankedRow> ranked = frame.take_or_heap(n_scored, heap_ranked);
  const std::span<const uint32_t> ranks = seg.key_ranks();
  const uint64_t* hashes = seg.hash_prefixes();
  for (size_t i = 0; i < n_scored; ++i) {
    const ScoredRow& r = scored[i];
    const uint32_t score = ~(uint32_t(total_order_key(r.second)) ^ 0x80000000u);
    const uint32_t rank = ranks.empty() ? r.first : ranks[r.first];
    ranked[i] = {(uint64_t(score) << 32) | rank, r, &metas[r.first], hashes[r.first]};
  }
  return first_distinct_keys(
      ranked, k, frame, seg.key_ids(),
      [](const RankedRow& a, const RankedRow& b) { return a.order < b.order; });
}

std::vector<ScoredRow> VecSet::search_repo(std::span<const float> query, size_t k,
                                           std::string_view repo) const {
  return search_merged(query, k, nullptr, &repo);
}

std::vector<ScoredRow> VecSet::search_where(
    std::span<const float> query, size_t k,
    const std::function<bool(const VecRowMeta&)>& filter) const {
  return search_merged(query, k, &filter, nullptr);
}

std::vector<ScoredRow> VecSet::search(std::span<const float> query, size_t k) const {
  return search_merged(query, k, nullptr, nullptr);
}

std::vector<uint32_t> VecSet::live_rows() const {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < segments_.size(); ++i) {
    for (uint32_t r = 0; r < segments_[i]->n_rows(); ++r) {
      if (!tombs_[i].count(r)) out.push_back(starts_[i] + r);
    }
  }
  return out;
}

Status VecSet::tombstone_on_disk(const std::set<uint32_t>& rows) const {
  std::vector<std::set<uint32_t>> copy = tombs_;
  for (uint32_t g : rows) {
    auto at = locate(g);
    if (at) copy[at->first].insert(at->second);
  }
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (copy[i].size() > tombs_[i].size()) {
      KORVANE_TRY_STATUS(index::write_tomb_side(segments_[i]->path(), copy[i]));
    }
  }
  return ok_status();
}

}  // namespace korvane::embed
