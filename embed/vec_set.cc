#include "embed/vec_set.h"

#include <algorithm>
#include <filesystem>

#include "embed/model_file_id.h"
#include "embed/segment_reuse.h"
#include "embed/tomb_side.h"

namespace korvane::embed {

Result<std::optional<VecSet>> VecSet::reopen(const VecSet* previous, const std::string& dir,
                                             std::string_view model) {
  std::vector<std::string> paths = index::segment_paths(dir, model);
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
    std::set<uint32_t> tombs = dead_rows(*seg, p);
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

std::vector<ScoredRow> VecSet::merge(std::vector<std::vector<ScoredRow>> parts, size_t k) const {
  std::vector<ScoredRow> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    for (auto& [r, s] : parts[i]) out.emplace_back(starts_[i] + r, s);
  }
  std::sort(out.begin(), out.end(), [](const ScoredRow& a, const ScoredRow& b) {
    int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

std::vector<ScoredRow> VecSet::search_repo(std::span<const float> query, size_t k,
                                           std::string_view repo) const {
  std::vector<std::vector<ScoredRow>> parts;
  for (size_t i = 0; i < segments_.size(); ++i) {
    parts.push_back(segments_[i]->search_in_repo(query, k, tombs_[i], repo));
  }
  return merge(std::move(parts), k);
}

std::vector<ScoredRow> VecSet::search_where(
    std::span<const float> query, size_t k,
    const std::function<bool(const VecRowMeta&)>& filter) const {
  std::vector<std::vector<ScoredRow>> parts;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const auto& metas = segments_[i]->metas();
    parts.push_back(segments_[i]->search_where(query, k, tombs_[i],
                                               [&](uint32_t r) { return filter(metas[r]); }));
  }
  return merge(std::move(parts), k);
}

std::vector<ScoredRow> VecSet::search(std::span<const float> query, size_t k) const {
  return search_where(query, k, [](const VecRowMeta&) { return true; });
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
