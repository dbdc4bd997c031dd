// First indexing of any folder under a new name: a git repository (checkout or bare) at its HEAD
// commit through index_repo, a folder without git metadata as a plain folder through
// index_dir_skipping (no skip entries, PDF text off). Either way the run holds the repository
// lock, so two first indexes of one name cannot both register it, and a re-index of the name
// cannot interleave with it.
#pragma once

#include <string>
#include <string_view>

#include "ingest/cas.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

// Errors: those of index_repo and index_dir_skipping, among them already_registered_error
// (checked again once the lock is held) and "opening <path>"; the
// busy error (is_repo_busy) when the lock stays held by another process.
Result<IndexReport> index_repo_or_folder(const std::string& path, std::string_view name,
                                         const std::string& data_dir, const cas::Cas& cas);

}  // namespace korvane::ingest
