// Query expansion: a query's terms widened with the terms whose context vectors are closest to
// theirs (cosine at least 0.35), found by one scan of the whole vocabulary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embed/rindex_model.h"

namespace korvane::embed {

inline constexpr float kMinCosine = 0.35f;
inline constexpr size_t kNeighbours = 3;
inline constexpr uint32_t kScanBlock = 8192;
inline constexpr size_t kExpandCacheLimit = 4096;

using ExpandCache = std::unordered_map<std::string, Neighbours, StringHash, std::equal_to<>>;

// The query's single terms, each once, in order of first occurrence.
std::vector<std::string> query_single_terms(std::string_view query);

// Terms worth expanding: three characters or more, not a stop word, known with a count in
// [2, thr].
std::vector<std::string> expansion_candidates(const Model& model,
                                              const std::vector<std::string>& terms);

// The query as received, followed by each candidate's neighbours that are neither a query term
// nor already in the output.
std::string build_expanded(std::string_view query, const std::vector<std::string>& query_terms,
                           const std::vector<std::string>& candidates, const ExpandCache& lists);

}  // namespace korvane::embed
