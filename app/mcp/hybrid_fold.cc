/*
 * Shapes fused hybrid hits into the rows a search answer shows. fold_hybrid splits the fused list
 * by repository; when the current repository's own search (the leg) has hits, the leg replaces
 * that repository's rows, split_other_rows keeps up to three rows of other repositories from
 * distinct files, and the number of rows and repositories left out is written to `folded`. hits_of
 * then reduces the result to plain SearchHits.
 */
#include "app/mcp/hybrid_fold.h"

#include <algorithm>
#include <set>

namespace korvane::mcp {

std::pair<std::vector<query::HybridHit>, std::vector<query::HybridHit>> split_other_rows(
    const std::vector<query::HybridHit>& others) {
  std::vector<query::HybridHit> kept, folded;
  std::set<std::pair<std::string, std::string>> files;
  for (const query::HybridHit& h : others) {
    // The && stops before the insert once three rows are kept, so later rows always fold, and a
    // repeated (repo, path) within the first three folds too.
    if (kept.size() < 3 && files.insert({h.hit.repo, h.hit.path}).second) {
      kept.push_back(h);
    } else {
      folded.push_back(h);
    }
  }
  return {std::move(kept), std::move(folded)};
}

void drop_sessions(std::vector<query::HybridHit>& hits) {
  std::erase_if(hits, [](const query::HybridHit& h) { return h.hit.repo == kSessionsRepo; });
}

std::vector<query::HybridHit> fold_hybrid(std::vector<query::HybridHit> hits,
                                          const std::optional<std::string>& current,
                                          std::optional<std::vector<query::HybridHit>> leg,
                                          uint64_t limit, Folded& folded) {
  // Reset first, so that a call taking the branches without a leg never reports counts left over
  // from an earlier call.
  folded = Folded{};
  std::vector<query::HybridHit> list;
  if (current) {
    std::vector<query::HybridHit> mine, others;
    for (auto& h : hits) (h.hit.repo == *current ? mine : others).push_back(std::move(h));
    if (leg && !leg->empty()) {
      // The current repository's rows of the fused list are dropped here, and the leg's order is
      // used instead.
      mine = std::move(*leg);
      auto [kept, rest] = split_other_rows(others);
      std::set<std::string> repos;
      for (const auto& h : rest) repos.insert(h.hit.repo);
      folded = Folded{rest.size(), repos.size()};
      // At most half the limit goes to other repositories. Limit 10 with 3 kept gives 10 − 3 = 7
      // leg rows; limit 1 gives 1 − min(3, 0) = 1. It cannot underflow, because min(…, limit / 2)
      // ≤ limit.
      const uint64_t cut = limit - std::min<uint64_t>(kept.size(), limit / 2);
      if (mine.size() > cut) mine.resize(size_t(cut));
      list = std::move(mine);
      list.insert(list.end(), kept.begin(), kept.end());
    } else {
      list = std::move(mine);
      list.insert(list.end(), others.begin(), others.end());
    }
  } else {
    list = std::move(hits);
  }
  // Also needed on the leg branch: with limit 1, one leg row plus three kept rows is cut back to
  // the leg row.
  if (list.size() > limit) list.resize(size_t(limit));
  return list;
}

std::vector<SearchHit> hits_of(const std::vector<query::HybridHit>& fused) {
  std::vector<SearchHit> out;
  out.reserve(fused.size());
  for (const auto& f : fused) out.push_back(f.hit);
  return out;
}

}  // namespace korvane::mcp
