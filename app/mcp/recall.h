// The recall tool: search of past sessions (the "sessions" pseudo-repository of imported
// transcripts and their summary cards) and of kept command output (the "runs" pseudo-repository).
// Full mode lists hits, this project's sessions and the current repository's runs first, with the
// exchange around a lone hit; brief mode shows whole session cards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/mcp/semantic_ops.h"
#include "embed/embedder.h"
#include "query/engine.h"
#include "types/records.h"

namespace korvane::mcp {

// Largest `limit` a recall uses: each unit costs searches of 3 and 10 hits and one card read.
inline constexpr uint64_t kMaxRecallLimit = 100;

// The card a hit of the sessions repository belongs to: a card path itself; else the path without
// its trailing ".md"s, cut before its first ".part", followed by ".card.md".
std::string card_key(std::string_view path);

// The lines shown around a hit on `line`: from line − 4 (at least 1) to line + 36, saturating.
std::pair<uint32_t, uint32_t> exchange_bounds(uint32_t line);

// Full mode's list: hits that quote the recall tool and card files dropped; the runs of
// `current` and the sessions of `project` (when known) first, each part in its order; at most
// `limit`.
std::vector<SearchHit> order_recall_hits(const std::vector<query::HybridHit>& fused,
                                         const std::optional<std::string>& project,
                                         const std::optional<std::string>& current, uint64_t limit);

// Brief mode: whole session cards ranked by `query`, or for an empty query the newest cards of
// `project` (of every project when `all_projects`).
std::string recall_cards(const query::Engine& engine, const embed::Embedder* embedder,
                         std::string_view query, uint64_t limit,
                         const std::optional<std::string>& project, bool all_projects);

}  // namespace korvane::mcp
