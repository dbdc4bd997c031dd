// The state file of one team overlay: one user's uncommitted work on one registered repository,
// kept at team/<user>/repos/<repo>.json in the data directory, and the retirement of overlay
// shards that no state names any more.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::ingest {

// Fields in the order of the keys in the file.
struct OverlayState {
  std::string repo;                  // registered repository name
  std::string user;                  // team user name
  std::string base;                  // full id of the base commit, lower-case hex
  std::optional<std::string> shard;  // file name in team/<user>/shards/; none without documents
  std::vector<std::string> changed;  // paths whose documents the shard holds, sorted
  std::vector<std::string> deleted;  // paths hidden from the shared index, sorted, unique
  std::string patch_hash;            // BLAKE3 of the patch bytes, 64 lower-case hex digits
  std::string updated_at;            // YYYY-MM-DDTHH:MM:SSZ

  bool operator==(const OverlayState&) const = default;
};

// <data_dir>/team/<user>/repos/<repo>.json; checks nothing and touches no file.
std::string overlay_state_path(const std::string& data_dir, std::string_view user,
                               std::string_view repo);

// The file's text: pretty JSON with two-space indent, the eight keys in field order, `shard` as
// a string or null, an empty list as [], no final line feed. Fails on invalid UTF-8 in any text
// (it could not be stored as JSON without changing it).
Result<std::string> overlay_state_to_json(const OverlayState& state);

// Reads one JSON object: unknown keys are ignored, `shard` may be absent or null; every other
// key is required. A missing or repeated key, a value of the wrong type or trailing text is an
// error. The file is never repaired.
Result<OverlayState> overlay_state_from_json(std::string_view text);

// Reads and parses a state file.
Result<OverlayState> read_overlay_state(const std::string& path);

// Writes the state file named by state.user and state.repo, creating its folder, through a unique
// temporary name in the same folder that is synced and renamed over it: the previous file stays
// whole until the rename.
Status save_overlay(const std::string& data_dir, const OverlayState& state);

// Removes an overlay shard no state refers to any more. When removal fails, renames it aside with
// its last extension replaced by "stale" (".stale" appended to a name without one); a failed
// rename is ignored too.
void retire_shard(const std::string& path);

}  // namespace korvane::ingest
