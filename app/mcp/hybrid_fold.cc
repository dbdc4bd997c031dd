#include "app/mcp/hybrid_fold.h"

#include <algorithm>
#include <set>

namespace korvane::mcp {

std::pair<std::vector<semantic::FusedHit>, std::vector<semantic::FusedHit>> split_other_rows(
    const std::vector<semantic::FusedHit>& others) {
  std::vector<semantic::FusedHit> kept, folded;
  std::set<std::pair<std::string, std::string>> files;
  for (const semantic::FusedHit& h : others) {
    if (kept.size() < 3 && files.insert({h.hit.repo, h.hit.path}).second) {
      kept.push_back(h);
    } else {
      folded.push_back(h);
    }
  }
  return {std::move(kept), std::move(folded)};
}

void drop_sessions(std::vector<semantic::FusedHit>& hits) {
  std::erase_if(hits, [](const semantic::FusedHit& h) { return h.hit.repo == kSessionsRepo; });
}

std::vector<semantic::FusedHit> fold_hybrid(std::vector<semantic::FusedHit> hits,
                                            const std::optional<std::string>& current,
                                            std::optional<std::vector<semantic::FusedHit>> leg,
                                            uint64_t limit, Folded& folded) {
  folded = Folded{};
  std::vector<semantic::FusedHit> list;
  if (current) {
    std::vector<semantic::FusedHit> mine, others;
    for (auto& h : hits) (h.hit.repo == *current ? mine : others).push_back(std::move(h));
    if (leg && !leg->empty()) {
      mine = std::move(*leg);
      auto [kept, rest] = split_other_rows(others);
      std::set<std::string> repos;
      for (const auto& h : rest) repos.insert(h.hit.repo);
      folded = Folded{rest.size(), repos.size()};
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
  if (list.size() > limit) list.resize(size_t(limit));
  return list;
}

std::vector<SearchHit> hits_of(const std::vector<semantic::FusedHit>& fused) {
  std::vector<SearchHit> out;
  out.reserve(fused.size());
  for (const auto& f : fused) out.push_back(f.hit);
  return out;
}

Json fused_hits_json(const std::vector<semantic::FusedHit>& fused) {
  Json out = Json::array();
  for (const auto& f : fused) out.push_back(semantic::fused_hit_to_json(f));
  return out;
}

}  // namespace korvane::mcp
