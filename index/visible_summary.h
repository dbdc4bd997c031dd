// The walk that sums up a set's visible documents (ShardSet::summary) without building their
// list: which they are, how many and their total size, by the rules of ShardSet::cache.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "index/shard.h"
#include "index/shard_set.h"

namespace korvane::index {

// The docids each shard's walk covers: docids beyond the DOCS records cannot be read, so a
// damaged count is not walked. `total` is their sum.
std::vector<uint64_t> walk_counts(const std::vector<Shard>& shards, uint64_t& total);

// The visible documents of `shards` (in precedence order) under `visibility`, summed up; the same
// documents as the list ShardSet::cache builds. Nothing when some visible candidate's path is
// not valid UTF-8 (the list compares its replacement text) or when the visibility hides pairs:
// the list is the answer then.
std::optional<VisibleSummary> walk_summary(const std::vector<Shard>& shards,
                                           const Visibility& visibility);

}  // namespace korvane::index
