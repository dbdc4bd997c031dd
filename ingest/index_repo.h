// First indexing of a repository under a new name.
#pragma once

#include <string>
#include <string_view>

#include "ingest/cas.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

// Registers the repository at `path` under `name` and indexes it for the first time: a git
// repository (a checkout or a bare repository) at its HEAD commit, or a folder without git
// metadata as a plain folder (index_dir_skipping, no skip entries, no PDF text), one shard into
// <data_dir>/shards (none when no file is indexable), then the state file
// <data_dir>/repos/<name>.json, written last. The state records the absolute, canonical path.
//
// Errors: an invalid name; "repo '<name>' is already registered; use korvane reindex --repo <name>"
// when its state file exists (the damage, by load_state, when that file is damaged); "opening
// <path>" over the git error when the folder is missing, not a folder, or has a .git entry that
// does not open; a path that cannot be stored in the state (not UTF-8), before anything is written;
// HEAD, tree, blob, shard and state errors as they come.
//
// Files are read in batches, with files that are certainly skipped (by language and size, taken
// from the object headers) never read at all. Extraction goes through `cache`.
Result<IndexReport> index_repo(const std::string& path, std::string_view name,
                               const std::string& data_dir, const cas::Cas& cache);

}  // namespace korvane::ingest
