// Re-indexing by content. The working-tree re-index, the return from the working tree to HEAD
// and the plain-folder re-index list and read their files themselves and hand them here as
// WtFiles; the delta compares them with the repository's visible documents by content id,
// writes one shard with the new and changed files, tombstones every live copy of the changed
// and vanished ones, and saves the new repository state, all under the repository's lock.
// Every run that publishes records its deletions (or, without any, itself) before its new shard
// takes its name (RunDeletions, index/pending_deletions.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/publication_lock.h"
#include "index/shard_set.h"
#include "ingest/cas.h"
#include "ingest/lock_file.h"
#include "ingest/repo_state.h"
#include "ingest/write_shard.h"
#include "types/blob_id.h"
#include "types/result.h"

namespace korvane::ingest {

// How long a re-index waits for the repository lock before it skips its run.
inline constexpr std::chrono::milliseconds kRepoLockWait{5000};

// One listed file handed to the delta.
struct WtFile {
  std::string path;                    // repository-relative, '/' separators
  std::optional<std::string> content;  // absent when the caller's cache showed it unchanged
  BlobId blob;                         // of the content after normalize_crlf (or the cached id)
  // The system's reason when the file is there but could not be read (no permission): its
  // indexed document, if any, is kept as it is, with a warning naming it. A path ending in '/'
  // stands for a folder that could not be listed (its lister warned): every indexed document
  // below it is kept.
  std::optional<std::string> unreadable;

  // A file read in this run: `bytes` as content, the blob id of their LF form.
  static WtFile from_bytes(std::string path, std::string bytes);
  // A file the caller's cache shows unchanged since it was read as `blob`.
  static WtFile cached(std::string path, BlobId blob);
  // A file (or, with a '/' at the end, a folder) that is there but cannot be read, and why.
  static WtFile unreadable_at(std::string path, std::string why);
};

// Modification time as (seconds, nanoseconds) since the Unix epoch.
using FileTime = std::pair<int64_t, uint32_t>;

struct WtCacheEntry {
  std::optional<FileTime> mtime;
  uint64_t size = 0;
  BlobId blob;
  // The modification time lay before the clock tick in which the run that read the file began.
  // File times are taken from a coarse clock (before Linux 6.13 one tick is several
  // milliseconds), so a rewrite of the same size within the tick of the read can keep both time
  // and size; only a settled entry may stand for the file without reading it.
  bool settled = false;
};

// Caller-owned memory of the files of one repository: a file whose settled entry shows its
// modification time and size unchanged is taken to have the cached blob id and is not read.
// After a run it holds exactly the paths of that run's WtFiles.
using WorktreeCache = std::unordered_map<std::string, WtCacheEntry>;

// The wall clock in the granularity file systems stamp modification times with; a run reads it
// once before it lists any file.
FileTime file_clock_now();
// The cache entry of a file read in a run that began at `run_start`.
WtCacheEntry make_cache_entry(std::optional<FileTime> mtime, uint64_t size, const BlobId& blob,
                              FileTime run_start);
// Whether `entry` stands for a file whose stat shows `mtime` and `size` now.
bool cache_entry_current(const WtCacheEntry& entry, const std::optional<FileTime>& mtime,
                         uint64_t size);

// `bytes` with every CR that directly precedes an LF removed. Input without a CR is returned as
// it is (no copy); otherwise the result is built in `storage` and viewed.
std::string_view normalize_crlf(std::string_view bytes, std::string& storage);
std::string normalize_crlf(std::string_view bytes);

// The visible documents of the set that belong to repository `repo`.
std::vector<index::VisibleDoc> repo_visible(const index::ShardSet& set, std::string_view repo);

// Tombstones the visible documents of `repo` whose path satisfies `matches`, and with them every
// other live copy of the same (repo, path) in any shard of the set: an older copy left behind by
// an earlier run that failed before its tombstones would otherwise become visible again, with
// stale content, once the newest copy is gone. This run wrote the shard `written` (if any) into
// `shard_dir`; the deletions are written as RunDeletions::write does it (without a record).
// Empties the set's visibility cache. Returns the number of visible entries tombstoned.
Result<uint64_t> tombstone_replaced(const std::string& shard_dir, index::ShardSet& set,
                                    std::string_view repo,
                                    const std::vector<index::VisibleDoc>& visible,
                                    const std::function<bool(std::string_view path)>& matches,
                                    const std::optional<std::string>& written);

// The tombstones of one run, recorded as pending deletions (index/pending_deletions.h) before
// they take effect, so that a reader sees them together with the run's new shard whatever
// becomes of the run: killed before the record and the shard are in place, it sees the old
// documents; after, the new ones, as if every tombstone were written.
class RunDeletions {
 public:
  // The visible documents of `repo` whose path satisfies `matches`, and every other live copy of
  // the same (repo, path) in any shard of `set` (opened on `shard_dir`). With `all` (a full
  // re-index) `matches` is to hold for every path: the record then reaches every document of
  // `repo` rather than a list of paths.
  RunDeletions(std::string shard_dir, index::ShardSet& set, std::string repo,
               const std::vector<index::VisibleDoc>& visible,
               const std::function<bool(std::string_view path)>& matches, bool all = false);
  RunDeletions(const RunDeletions&) = delete;
  RunDeletions& operator=(const RunDeletions&) = delete;

  // The visible entries that matched.
  uint64_t count() const { return count_; }

  // The folder's publication lock (index/publication_lock.h), held from the moment the run's
  // new shard draws its place (finish_recorded hands it to the shard), or from the record of a
  // run without a shard, until write() has written the last tombstone.
  index::PublicationLock& publication() { return publication_; }

  // Records the deletions: anchored to the run's new shard at `new_shard`, called before that
  // file takes its name, holding the publication lock (a run without deletions records itself
  // all the same, with no paths: see interrupted_run_of); without one, to the newest shard that
  // holds one of them, called before any tombstone is written (the lock is taken first, and a
  // folder that a merge changed since the set was opened is opened again to find that shard).
  // A run with neither a shard nor deletions publishes nothing and records nothing.
  Status record(const std::optional<std::string>& new_shard);
  // Writes the tombstones, holding the publication lock (taken when it is not held yet), and
  // then releases it. When the folder no longer holds only the set's shards and `written` (the
  // shard this run wrote) — a merge published since the set was opened: its compound shard may
  // hold copies of the documents, its inputs may be gone — the folder is opened again and every
  // live copy of the matched paths (of the repository, for a full re-index) is tombstoned there,
  // in every shard but `written`: what the record reaches, this run's shard sorting before every
  // other. Returns count().
  Result<uint64_t> write(const std::optional<std::string>& written);
  // Removes the record, once the run has saved its state.
  void forget();

 private:
  using DocidsByShard = std::unordered_map<size_t, std::vector<uint32_t>>;
  // With the publication lock held: when the folder moved on from the set the deletions were
  // found in (or always, with `force`), opens it again and finds them there.
  Status follow_folder(const std::optional<std::string>& written, bool force);

  std::string shard_dir_;
  index::ShardSet& set_;
  std::optional<index::ShardSet> fresh_;  // the folder opened again, when it moved on
  index::ShardSet* on_;                   // the set `targets_` index: set_ or *fresh_
  index::PublicationLock publication_;
  std::string repo_;
  bool all_ = false;
  uint64_t count_ = 0;
  std::unordered_set<std::string> paths_;  // of the matched visible entries
  DocidsByShard targets_;                  // those entries and the other live copies
  std::optional<std::string> record_;      // the record's path, once written
};

// The last writes of a run before its tombstones: `shard` finished, with `deletions` recorded
// just before it takes its name; without documents, no shard and the deletions recorded alone.
// Returns the new shard's path, if any.
Result<std::optional<std::string>> finish_recorded(ShardBuilder&& shard, RunDeletions& deletions);
// The same for a shard of `docs` of repository `repo` in `shard_dir`.
Result<std::optional<std::string>> write_recorded(const std::string& shard_dir,
                                                  std::string_view repo,
                                                  std::vector<PreparedDoc>&& docs,
                                                  RunDeletions& deletions);

// Whether an earlier run of `repo` was interrupted once it had begun to publish: `set` holds a
// record of pending deletions of `repo` (every run that publishes a shard or deletions records
// itself first, and removes its record once its state is saved). Readers may then see that run's
// documents while the state file still names what it started from, so the state cannot serve as
// the start of a delta: the next run compares with the visible documents by content.
bool interrupted_run_of(const index::ShardSet& set, std::string_view repo);

// Writes into the shards the pending deletions of `repo` that earlier runs recorded and did not
// finish (a run killed, or failed after its new shard took its name), with those whose anchor is
// gone (a run killed before its shard took its name, or a shard a merge has folded away, taking
// the deletions with it); also removes the temporary files of records whose writer is gone. For a
// run holding the repository lock, before it reads the visible documents of `set` (opened on
// `shard_dir`): they show those deletions already. When a merge replaced shards of `set`
// meanwhile, the folder is opened again for them. Returns the records' paths: they stay in place,
// marking the interrupted run (interrupted_run_of), until this run has saved its state, and are
// removed then (remove_finished_records), so that a run stopped in between leaves the next one
// still comparing by content.
Result<std::vector<std::string>> finish_pending_deletions(const std::string& shard_dir,
                                                          index::ShardSet& set,
                                                          std::string_view repo);
// Removes the records finish_pending_deletions returned, once the run has saved its state. A
// record that cannot be removed is left with a warning: the next run compares by content again.
void remove_finished_records(const std::vector<std::string>& paths, std::string_view repo);

// Removes the records of pending deletions that `set` (opened on `shard_dir` with
// OnDamagedRecord::kKeepAside) found damaged and that name `repo`: for a run of `repo` holding
// its lock, once it has saved its state, every document of `repo` such a record may hide being
// replaced by then. A record that names no repository, or one not registered, is left to
// remove_unclaimed_damaged_records.
void remove_damaged_records(const index::ShardSet& set, std::string_view repo);

// The damaged records of pending deletions in `shard_dir` that name none of `registered`: what
// they hide may belong to any repository, so only a re-index of every one replaces it. For
// `reindex --all`, which lists them before it starts and removes them
// (remove_unclaimed_damaged_records) once every repository was re-indexed.
std::vector<std::string> unclaimed_damaged_records(const std::string& shard_dir,
                                                   const std::vector<std::string>& registered);
Status remove_unclaimed_damaged_records(const std::vector<std::string>& paths);

// Tests look at the data folder between the steps of a run that writes or deletes documents: the
// hook (nothing: none) is called with each step's name as the run reaches it ("shard synced",
// or "deletions found" for a run that writes no shard, both before it takes the publication lock;
// "deletions recorded", "shard in place", "shard tombstoned", "tombstones written" once it has
// released the lock, "state saved"). What lies on disk then is what a run killed at its next
// write leaves.
void set_run_step_hook_for_testing(std::function<void(std::string_view step)> hook);
void run_step(std::string_view step);

// The error of a re-index that found the repository lock held by another process for the whole
// wait: nothing was written and the state is unchanged. Its kind is ErrorKind::kBusy, so that
// callers can tell a skipped run from a failed one (and neither from "no change").
Error repo_busy_error(std::string_view repo);
inline bool is_repo_busy(const Error& e) { return e.kind() == ErrorKind::kBusy; }

// Takes <data_dir>/repos/<name>.lock, waiting up to kRepoLockWait; the busy error when it stays
// held. Every write of a repository's documents happens while holding it.
Result<RepoLock> lock_repo(const std::string& data_dir, std::string_view name);

// Replaces the wait of lock_repo in this process (tests only; nothing when `wait` is absent
// restores kRepoLockWait).
void set_repo_lock_wait_for_testing(std::optional<std::chrono::milliseconds> wait);

// Compares `files` with the visible documents of old_state's repository and writes the
// difference: new and changed files into one new shard, then tombstones for changed, vanished
// and secret-looking documents, then saves `new_state`. `commit` goes into the report. A listed
// file without content whose cached id differs from the visible one is read again (through
// plain_bytes for a plain folder). Takes the repository lock itself (busy: repo_busy_error).
Result<IndexReport> delta_by_content(const RepoState& old_state, RepoState new_state,
                                     const std::string& data_dir, const cas::Cas& cas,
                                     std::vector<WtFile> files, std::string_view commit);

// Whether `set`, opened on `shard_dir` earlier, sees what an open of the folder would see now:
// the folder holds exactly its shard files (and no merge leftover) and no record of pending
// deletions the set did not read, each shard still the file that was opened, with the tombstones
// read at open (and none hidden by a record). A written shard changes only in its TOMBSTONES.
bool set_still_current(const index::ShardSet& set, const std::string& shard_dir);

// The same, for a caller that already holds the repository lock. `reuse`, a set the caller
// opened on <data_dir>/shards, is worked on in place when set_still_current holds for it once
// the lock is held (the caller must not use it for anything else meanwhile); otherwise the
// folder is opened afresh. `read_unchanged`, when given, receives each listed file whose bytes
// are its visible document's under another id than the file's WtFile carries (a file with CRLF
// line ends indexed as committed), with the id of those bytes: the id a caller's cache may keep
// for it, so that the next run need not read it to compare.
Result<IndexReport> delta_by_content_locked(
    const RepoState& old_state, RepoState new_state, const std::string& data_dir,
    const cas::Cas& cas, std::vector<WtFile> files, std::string_view commit,
    std::chrono::steady_clock::time_point start, index::ShardSet* reuse = nullptr,
    std::vector<std::pair<std::string, BlobId>>* read_unchanged = nullptr);

}  // namespace korvane::ingest
