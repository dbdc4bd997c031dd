// A seam for tests of ShardSet::merge against readers and other merges of the same folder.
#pragma once

#include <functional>
#include <string_view>

namespace korvane::index::testing {

// Runs `hook` in every later merge once its compound shard is in place and before its inputs are
// removed, on the merging thread; an empty function removes it.
void set_merge_published_hook(std::function<void()> hook);

// Runs `hook` in every later merge after each of its writes to the folder, with the write's name:
// "compound started" (its temporary file claimed, the copy not yet begun), "compound synced" (not
// yet in place), "merge recorded" (index/merge_record.h; the compound shard not yet in place),
// "compound in place", "input tombstoned" (what records hide, written into an input), "input
// removed"; an empty function removes it. What lies on disk then is what a merge killed at its
// next write leaves.
void set_merge_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace korvane::index::testing
