// Fusing the ranked hit lists of the lexical, BM25 and semantic legs into one list of files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/hybrid_hit.h"
#include "query/query.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::query {

// The weight of each leg's contributions.
struct FusionWeights {
  double lex = 0.5;
  double bm25 = 1.0;
  double sem = 0.3;
  friend bool operator==(const FusionWeights&, const FusionWeights&) = default;
};

// KORVANE_FUSE_WEIGHTS's value: three comma-separated numbers (each trimmed), the lexical, BM25
// and semantic weights. No value, or a blank one, gives the defaults. Anything else is refused:
// another count, a piece that is no number, a weight that is negative, infinite or not a number, or
// three zeros (every file would score 0).
Result<FusionWeights> parse_fusion_weights(const std::optional<std::string>& value);
// The refusal of the variable's current value, or nothing when it is usable (or unset).
Status check_fusion_weights_env();
// The weights of this process, read from the environment once at the first call; a value that
// parse_fusion_weights refuses is reported once as a warning and the defaults are used.
const FusionWeights& fusion_weights();

// One Acc per file (repository, path): each hit adds damping × weight × x to the file's score,
// where x is 1 / (60 + rank) for RRF and the hit's min-max normalised score for CombMNZ, and the
// damping is 1, 0.5, 0.25, then 0 for the file's first, second, third and later hits in one leg.
// CombMNZ multiplies the sum by the number of legs holding the file. The representative is the
// hit of the best rank (earlier legs, then earlier hits, win ties). Sorted by score descending
// (total order), then repository and path; at most `limit`.
std::vector<HybridHit> fuse_legs(const std::vector<SearchHit>& lex,
                                 const std::vector<SearchHit>& bm25,
                                 const std::vector<SearchHit>& sem, FusionAlgo algo,
                                 const FusionWeights& weights, size_t limit);

// The order of two doubles by their IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
bool total_less(double a, double b);

}  // namespace korvane::query
