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
std::pair<std::vector<semantic::FusedHit>, std::vector<semantic::FusedHit>> split_other_rows(
    const std::vector<semantic::FusedHit>& others);

// Removes the hits of "sessions".
void drop_sessions(std::vector<semantic::FusedHit>& hits);

// The answer list of a hybrid search: with a current repository and `leg` (that repository's own
// search) not empty, the leg cut to limit − min(kept, limit / 2) followed by the kept hits of
// other repositories; with a current repository but no leg, its hits followed by all others;
// without one, the fused order. Cut to `limit`.
std::vector<semantic::FusedHit> fold_hybrid(std::vector<semantic::FusedHit> hits,
                                            const std::optional<std::string>& current,
                                            std::optional<std::vector<semantic::FusedHit>> leg,
                                            uint64_t limit, Folded& folded);

std::vector<SearchHit> hits_of(const std::vector<semantic::FusedHit>& fused);
Json fused_hits_json(const std::vector<semantic::FusedHit>& fused);

}  // namespace korvane::mcp
