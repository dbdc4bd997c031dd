// Working-tree indexing: a registered git repository as its working tree stands (tracked files
// with their uncommitted edits, and untracked files that git does not ignore), compared with the
// index by content.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ingest/cas.h"
#include "ingest/content_delta.h"
#include "ingest/repo_state.h"
#include "ingest/write_shard.h"
#include "types/result.h"

namespace korvane::ingest {

// Files of the working tree at most this large are indexed.
inline constexpr uint64_t kWorktreeFileCap = 4194304;

// The relative paths that `git ls-files -z --cached --others --exclude-standard` lists in the
// checkout at `root`, sorted by bytes without repeats. Git runs without a shell, with /dev/null
// as standard input, without the checkout's fsmonitor program and without GIT_DIR-like variables
// of this process, so an untrusted checkout cannot make it run a program of its choosing.
// Errors: "running git ls-files in <root>" over the cause when git cannot be started; "git
// ls-files failed in <root>: <its standard error>" when it fails.
Result<std::vector<std::string>> git_ls_files(const std::string& root);

// The listing-and-reading half of the working-tree re-index: the indexable files of the working
// tree as WtFiles, read unless the cache shows them unchanged. A file reached through a symbolic
// link (of the file or of a folder on its way) that resolves outside the checkout is left out.
Result<std::vector<WtFile>> read_worktree(const std::string& root, WorktreeCache* cache);
// What the caller of read_worktree_listed may know already, to spare it a stat.
struct WorktreeHints {
  // Asked for a listed file that the cache does not show unchanged, with the stat just taken of
  // it (through a link that stays inside the checkout): an entry that stands for the file as that
  // stat shows it, then used as a cache entry would be, or nothing, and the file is read. Lets a
  // caller that keeps more of a file's stat than the cache does confirm its own records with the
  // one stat the listing takes anyway.
  std::function<std::optional<WtCacheEntry>(const std::string& rel, const struct stat& st)> lookup;
  // Folders of the checkout, relative to it ("" is the checkout itself), that the caller has just
  // seen to be real folders (no link on the way) holding no entry named CACHEDIR.TAG: they are
  // neither stat'ed for a link nor for a cache-folder tag.
  std::unordered_set<std::string> plain_folders;
};

// The same over `paths`, a listing of the checkout as git_ls_files gives it (sorted, no repeats),
// obtained by the caller. An entry that `hints->lookup` gives goes into `cache` (which must then
// be given) like one of a file read.
std::vector<WtFile> read_worktree_listed(const std::string& root, std::vector<std::string> paths,
                                         WorktreeCache* cache,
                                         const WorktreeHints* hints = nullptr);

// Re-indexes the registered repository `name` from its working tree (a plain folder goes to
// reindex_dir). The state keeps last_commit and gets `worktree` set; the report's commit is
// "worktree". Runs under the repository lock (busy: the busy error, is_repo_busy). `reuse`: a
// set opened on <data_dir>/shards that the delta may work on (delta_by_content_locked); a
// plain folder's re-index opens its own.
// Errors: "repo '<name>' is not registered (run korvane index PATH --name <name> first): <cause>",
// the git errors of git_ls_files, and those of the content delta.
Result<IndexReport> reindex_worktree_cached(std::string_view name, const std::string& data_dir,
                                            const cas::Cas& cas, WorktreeCache* cache,
                                            index::ShardSet* reuse = nullptr);

}  // namespace korvane::ingest
