// Shaping fused (hybrid) hits for an agent in one repository: the current repository's hits
// first, at most three hits of other repositories from distinct files, the rest counted.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/mcp/search_helpers.h"
#include "app/mcp/semantic_ops.h"

namespace korvane::mcp {

// Of the other repositories' hits, in order: the first three from distinct files (kept), and
// every other hit (folded).
std::pair<std::vector<query::HybridHit>, std::vector<query::HybridHit>> split_other_rows(
    const std::vector<query::HybridHit>& others);

// Removes the hits of "sessions".
void drop_sessions(std::vector<query::HybridHit>& hits);

// The answer list of a hybrid search: with a current repository and `leg` (that repository's own
// search) not empty, the leg cut to limit − min(kept, limit / 2) followed by the kept hits of
// other repositories; with a current repository but no leg, its hits followed by all others;
// without one, the fused order. Cut to `limit`.
std::vector<query::HybridHit> fold_hybrid(std::vector<query::HybridHit> hits,
                                          const std::optional<std::string>& current,
                                          std::optional<std::vector<query::HybridHit>> leg,
                                          uint64_t limit, Folded& folded);

std::vector<SearchHit> hits_of(const std::vector<query::HybridHit>& fused);

}  // namespace korvane::mcp
