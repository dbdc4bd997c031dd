// Observation: how the random-indexing model learns. Every term of a text receives the labels
// of the terms up to three positions before and after it, weighted by 1/(d+1) and moved through
// the left or right permutation; the sums are added into the term's entry.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "embed/rindex_model.h"

namespace korvane::embed {

inline constexpr size_t kObserveBatch = 64;
inline constexpr int kWindow = 3;

class VocabPlan;

// One text's contribution; pure apart from the label cache. The terms a decided plan skips are
// left out (their neighbours' labels still count for the others).
TextUpdate compute_update(std::string_view text, const VocabPlan* plan = nullptr);

// Adds one term's update to the map of its shard: a term new to the map starts from its
// snapshot entry (unless the cap pass dropped it) or empty; its count grows by one; the update
// is merged, exact zeros dropped, and the kMaxComps largest magnitudes kept. `fresh` is the
// shard's count of terms that `base` does not show.
void apply_term(EntryMap& map, const TermSet& removed, const Snapshot* base, std::string_view term,
                std::span<const Comp> update, size_t& fresh);

}  // namespace korvane::embed
