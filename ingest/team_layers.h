// The read side of team overlays for the HTTP server: a user's overlays, the layer their shards
// and deletions make over the shared index, a cheap stamp telling when that layer must be
// rebuilt, and the removal of overlays nobody has touched for the time-to-live. None of these
// take the overlay lock: state files are replaced by rename, so a reader sees one whole version.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ingest/team_state.h"

namespace korvane::ingest {

// What one user's overlays lay over the shared index.
struct OverlayLayer {
  // <data_dir>/team/<user>/shards when at least one overlay has a shard.
  std::optional<std::string> shard_dir;
  // The shard files the overlays name, in the overlays' order: what the user's view lays over
  // the shared index. Other files of the folder (a shard an update is replacing or has just
  // written, one left by an update that failed) belong to no overlay in force.
  std::vector<std::string> shards;
  // (repository, path) pairs the user's view hides.
  std::set<std::pair<std::string, std::string>> hidden;

  bool operator==(const OverlayLayer&) const = default;
};

// The user's readable overlay states, sorted by repo (bytes, stable). Unreadable or unparsable
// files are passed over. The user name is taken as already validated.
std::vector<OverlayState> user_overlays(const std::string& data_dir, const std::string& user);

// The layer of user_overlays.
OverlayLayer user_layer(const std::string& data_dir, const std::string& user);

// A fingerprint of the user's state files read from directory entries and metadata only: BLAKE3
// over (name, size as u64 LE, modification time in ns as u128 LE) of every *.json in repos/,
// sorted, the first 8 digest bytes as a little-endian integer. 0 when there is nothing to look at.
uint64_t user_stamp(const std::string& data_dir, const std::string& user);

// Removes state files whose modification time lies more than `ttl` in the past, then retires
// their shards (an expired file that cannot be parsed is removed with a warning): a state never
// names a shard that is gone, so a view opened meanwhile either has the overlay whole or finds
// its stamp moved on. Returns how many
// state files were removed. Shard files no remaining state names that are older than `ttl` are
// retired too: they were left by an update that stopped between writing the shard and saving its
// state. Kept base indexes (bases/) of repositories without a state file are removed once older
// than `ttl`. Folders under team/ that are not user names (team/.fetch) are never looked into.
// Never fails; what cannot be removed is tried again on the next run.
size_t prune_overlays(const std::string& data_dir, std::chrono::nanoseconds ttl);

// A team user name: 1 to 64 bytes of ASCII letters, digits and "-._@", not starting with '.'.
bool valid_team_user(std::string_view user);

}  // namespace korvane::ingest
