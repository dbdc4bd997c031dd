// A seam for tests of opening a shard folder while other processes write it.
#pragma once

#include <functional>
#include <string>

namespace korvane::index::testing {

// Runs `hook` in every later open of a shard folder (ShardSet::load_dir) once, with the folder's
// path, after its first listing and the read of its records of pending deletions and before any
// shard is opened, on the opening thread; an empty function removes it. A hook that waits there
// holds the open between its listing and its opens, while the folder's shared lock is held.
void set_folder_listed_hook(std::function<void(const std::string& dir)> hook);

}  // namespace korvane::index::testing
