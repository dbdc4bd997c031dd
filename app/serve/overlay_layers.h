// The team overlay services the server reads: a user's overlay stamp, the layer that the user's
// overlays make over the shared index, and the removal of stale overlays.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/shard_set.h"

namespace korvane::serve {

struct UserLayer {
  // The shard files the user's overlays name: only these are laid over the shared index, never
  // the rest of the user's shard folder.
  std::vector<std::string> shards;
  index::RepoPathSet hidden;  // (repository, path) pairs hidden in the shared layers
};

// 0 when the user has no overlay state files; otherwise a digest of them.
uint64_t overlay_stamp(const std::string& data_dir, const std::string& user);
UserLayer overlay_layer(const std::string& data_dir, const std::string& user);
// Removes the overlays whose state is older than `ttl`; returns how many. Never fails.
size_t prune_stale_overlays(const std::string& data_dir, std::chrono::seconds ttl);

}  // namespace korvane::serve
