// Plain folders: registered repositories indexed without git (the data directory's sessions and
// runs folders, a local source's loose files, any folder without .git). The first index lists
// and reads the folder and writes one shard; the re-index lists and reads it again (sparing
// unchanged files through an optional WorktreeCache) and hands the files to the content delta.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ingest/cas.h"
#include "ingest/content_delta.h"
#include "ingest/repo_state.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

// Registers the folder at `root` under `name` and indexes it: one shard (none when nothing is
// indexable), then the state file with `plain` set, the skip list as given and the PDF flag.
// `root` is stored as given. Runs under the repository lock, and checks the registration again
// once it holds it, so two first indexes of one name cannot both register it.
// Errors: "repo '<name>' is already registered; use korvane reindex --repo <name>"; "<root> is not
// a directory"; the walk's "reading <dir>"; shard and state errors; the busy error (is_repo_busy).
Result<IndexReport> index_dir_skipping(const std::string& root, std::string_view name,
                                       const std::string& data_dir, const cas::Cas& cas,
                                       std::vector<std::string> skip, bool pdf_text);

// Re-indexes a registered plain folder by content. With a cache, files whose size and
// modification time match it are not read; afterwards it holds exactly this run's files.
// Runs under the repository lock (busy: the busy error, nothing written).
Result<IndexReport> reindex_dir(const RepoState& state, const std::string& data_dir,
                                const cas::Cas& cas, WorktreeCache* worktree_cache);

// The listing-and-reading half of reindex_dir: the folder's files as WtFiles (without content
// when the cache showed them unchanged), updating the cache.
Result<std::vector<WtFile>> read_plain_tree_cached(const RepoState& state,
                                                   const std::string& data_dir,
                                                   WorktreeCache* worktree_cache);

}  // namespace korvane::ingest
