// Re-indexing a registered repository to its git HEAD commit: a plain folder goes to
// reindex_dir; a repository last indexed from its working tree, or one whose last run was
// interrupted after readers saw its documents (its record of pending deletions is still there),
// returns to HEAD by content; a HEAD that descends from the saved commit is indexed by the
// difference of the two trees; any other HEAD (rewritten history, unknown saved commit) by a full
// re-index.
#pragma once

#include <string>
#include <string_view>

#include "ingest/cas.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

// How many commits of HEAD's ancestry the fast-forward test looks at.
inline constexpr uint64_t kAncestryLimit = 100000;

// Writes at most one new shard and tombstones every live copy of the documents it replaces or
// that disappeared, then saves the state. The deletions are recorded before the shard takes its
// name (RunDeletions), so that a run stopped anywhere reads as not started or as finished; the
// deletions earlier runs recorded and did not write are written first, and a record left by an
// earlier run makes this one compare HEAD with the visible documents by content rather than
// start from the saved commit, which readers may no longer see. Runs under the repository
// lock, like every write of a repository's documents (busy: the error of repo_busy_error, nothing
// written).
// Errors: "repo '<name>' is not registered (run korvane index PATH --name <name> first): <cause>";
// "opening <path>" over the git error; HEAD, tree and blob errors; shard, tombstone and state
// errors.
Result<IndexReport> reindex_repo(std::string_view name, const std::string& data_dir,
                                 const cas::Cas& cas);

}  // namespace korvane::ingest
