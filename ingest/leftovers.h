// Temporary files that a writer killed outright leaves behind: a shard being written
// (shards/shard-<ulid>.vrsk.tmp, up to the size of a whole shard) and a state being saved
// (repos/<name>.json.tmp.<pid>.<n>.<t>). Nothing reads them, and without a sweep they would
// outlive every later run. Each is removed at the next write to its folder once its writer is
// gone; a state's also once it is more than an hour old.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::ingest {

// Age after which a temporary file is removed when nothing tells whether its writer lives.
inline constexpr uint64_t kLeftoverSecs = 3600;

// Removes every "*.vrsk.tmp" file of `shard_dir` that no live writer claims: a shard writer
// claims its temporary file from the moment it takes the name until the file is renamed or
// removed, however long that takes (index/claimed_file.h), and its claim ends with its process.
// Where the file system cannot lock files, a file goes only once it is older than kLeftoverSecs.
// Returns the number of files removed.
size_t sweep_shard_leftovers(const std::string& shard_dir);

// Removes every "*.json.tmp.<pid>.*" file of `repos_dir` whose process is not alive on this host
// (kill(pid, 0) fails with ESRCH), or that is older than kLeftoverSecs. Returns the number of
// files removed.
size_t sweep_state_leftovers(const std::string& repos_dir);

}  // namespace korvane::ingest
