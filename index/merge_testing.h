// A seam for tests of ShardSet::merge against readers and other merges of the same folder.
#pragma once

#include <functional>

namespace korvane::index::testing {

// Runs `hook` in every later merge once its compound shard is in place and before its inputs are
// removed, on the merging thread; an empty function removes it.
void set_merge_published_hook(std::function<void()> hook);

}  // namespace korvane::index::testing
