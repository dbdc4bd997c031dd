// First indexing of any folder under a new name: a git repository (checkout or bare) at its HEAD
// commit through index_repo, a folder without git metadata as a plain folder through
// index_dir_skipping (no skip entries, PDF text off). Either way the run holds the repository
// lock, so two first indexes of one name cannot both register it, and a re-index of the name
// cannot interleave with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/cas.h"
#include "ingest/repo_state.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

// Errors: those of index_repo and index_dir_skipping, among them already_registered_error
// (checked again once the lock is held), the damaged state (existing_state_error) and "opening
// <path>"; the busy error (is_repo_busy) when the lock stays held by another process.
// Tombstones every live document of repository `name` in the shards of `shard_dir` other than
// `written` (the shard this first index just wrote). A first index killed after its shard was
// renamed into place but before the state was saved leaves a whole shard of the name behind; the
// next first index replaces it instead of doubling every document. Called between the shard and
// the state. Returns the number of documents tombstoned.
Result<uint64_t> retire_unregistered_copies(const std::string& shard_dir, std::string_view name,
                                            const std::optional<std::string>& written);

// Saves `state`, the state of a first index whose shard `written` (if any) is already in place,
// which registers the repository. When the state cannot be saved (a full disk, no inodes left)
// the shard is withdrawn again before the error is returned: the index then does not answer for
// a repository that reindex does not know, and the next first index starts as before.
Status register_first_index(const std::string& data_dir, const RepoState& state,
                            const std::optional<std::string>& written);

// What a first index does when the state file of the name exists but is damaged
// (is_damaged_state): refuse with the damage (the default: callers that derive a name from a
// folder cannot tell which repository the file was for), or replace it: the file is removed under
// the repository lock and the folder indexed as for a new name, which tombstones every document
// the index still holds under the name (retire_unregistered_copies), so none of the old ones
// stays visible beside the new. For `korvane index PATH --name NAME`, whose caller says which
// folder the name stands for.
enum class DamagedState { kRefuse, kReplace };

Result<IndexReport> index_repo_or_folder(const std::string& path, std::string_view name,
                                         const std::string& data_dir, const cas::Cas& cas,
                                         DamagedState damaged = DamagedState::kRefuse);

}  // namespace korvane::ingest
