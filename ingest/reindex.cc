#include "ingest/reindex.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/file_util.h"
#include "core/log.h"
#include "index/shard_set.h"
#include "ingest/content_delta.h"
#include "ingest/head_listing.h"
#include "ingest/plain_folder.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

// Blob bytes read ahead of extraction at a time.
constexpr uint64_t kBatchBytes = 32ull << 20;
constexpr size_t kBatchFiles = 4096;

// Reads and extracts `files` in batches into `shard`, leaving unread the blobs that extraction
// would drop for their language and size alone.
Status extract_into(const GitRepo& repo, std::vector<TreeFile> files, const cas::Cas& cas,
                    ShardBuilder& shard, IndexReport& report) {
  std::vector<TreeFile> batch;
  uint64_t batch_bytes = 0;
  auto flush = [&]() -> Status {
    KORVANE_ASSIGN_OR_RETURN(std::vector<SourceFile> read, read_all(repo, std::move(batch)));
    batch.clear();
    batch_bytes = 0;
    return shard.add(extract_docs(std::move(read), cas), &report);
  };
  for (TreeFile& f : files) {
    auto header = repo.read_header(f.id);
    if (!header.ok()) return std::move(header).error().context("reading blob " + f.path);
    if (auto skip = skip_before_reading(lang_from_path(f.path), header->size)) {
      log::debug("korvane_ingest", *skip, {{"path", f.path}});
      continue;
    }
    batch_bytes += header->size;
    batch.push_back(std::move(f));
    if (batch_bytes >= kBatchBytes || batch.size() >= kBatchFiles) KORVANE_TRY_STATUS(flush());
  }
  if (!batch.empty()) KORVANE_TRY_STATUS(flush());
  return ok_status();
}

// The saved commit's tree when HEAD is that commit or descends from it; nothing otherwise.
std::optional<GitOid> fast_forward_base(const GitRepo& repo, const RepoState& state,
                                        const std::string& head_hex) {
  if (!state.last_commit) return std::nullopt;
  std::optional<GitOid> saved = GitOid::from_hex(*state.last_commit);
  std::optional<GitOid> head = GitOid::from_hex(head_hex);
  if (!saved || !head) return std::nullopt;
  if (*saved != *head && !repo.reaches(*head, *saved, kAncestryLimit)) return std::nullopt;
  auto tree = repo.commit_tree(*saved);
  if (!tree.ok()) return std::nullopt;
  return *tree;
}

// The visible documents go back to HEAD by content: unchanged files are not rewritten. For
// documents taken from the working tree, and for those of a run interrupted after readers saw
// them (the state still names that run's start). `set` is the shard folder as the caller opened
// it, worked on in place when it is still current.
Result<IndexReport> back_to_head(const GitRepo& repo, const RepoState& state, const HeadInfo& h,
                                 std::vector<TreeFile> files, const std::string& data_dir,
                                 const cas::Cas& cas, std::chrono::steady_clock::time_point start,
                                 index::ShardSet& set) {
  if (state.worktree) {
    log::debug("korvane_ingest", "docs are worktree-derived; reconciling HEAD by content",
               {{"repo", state.name}});
  } else {
    log::info("korvane_ingest",
              "an interrupted run's documents may be visible; reconciling HEAD by content",
              {{"repo", state.name}});
  }
  std::vector<TreeFile> wanted;
  wanted.reserve(files.size());
  for (TreeFile& f : files) {
    // A blob that extraction would drop whatever its content is not read; a visible document at
    // its path is then tombstoned as vanished, as it would be as changed.
    auto header = repo.read_header(f.id);
    if (!header.ok()) return std::move(header).error().context("reading blob " + f.path);
    if (skip_before_reading(lang_from_path(f.path), header->size)) continue;
    wanted.push_back(std::move(f));
  }
  KORVANE_ASSIGN_OR_RETURN(std::vector<SourceFile> read, read_all(repo, std::move(wanted)));
  std::vector<WtFile> wt;
  wt.reserve(read.size());
  for (SourceFile& s : read)
    wt.push_back(WtFile::from_bytes(std::move(s.path), std::move(s.content)));
  read.clear();
  RepoState next = state;
  next.last_commit = h.commit;
  next.indexed_at = iso_now();
  next.worktree = false;
  return delta_by_content_locked(state, std::move(next), data_dir, cas, std::move(wt), h.commit,
                                 start, &set);
}

}  // namespace

Result<IndexReport> reindex_repo(std::string_view name, const std::string& data_dir,
                                 const cas::Cas& cas) {
  auto start = std::chrono::steady_clock::now();
  Result<RepoState> loaded = load_state(data_dir, name);
  if (!loaded.ok()) return state_load_error(name, loaded.error());
  if (loaded->plain) return reindex_dir(*loaded, data_dir, cas, nullptr);

  // Without the lock, two runs (or a run and a working-tree re-index) could each tombstone the
  // other's new documents or write over a newer listing. The state is read again under it.
  std::optional<RepoLock> lock;
  {
    KORVANE_ASSIGN_OR_RETURN(RepoLock taken, lock_repo(data_dir, name));
    lock.emplace(std::move(taken));
  }
  loaded = load_state(data_dir, name);
  if (!loaded.ok()) return state_load_error(name, loaded.error());
  const RepoState state = std::move(loaded).value();
  if (state.plain) {
    lock.reset();  // re-registered as a plain folder meanwhile; reindex_dir takes the lock itself
    return reindex_dir(state, data_dir, cas, nullptr);
  }

  const std::string shard_dir = join_path(data_dir, "shards");
  KORVANE_TRY_STATUS(create_private_dir(shard_dir));
  auto opened = GitRepo::open(state.path);
  if (!opened.ok()) return std::move(opened).error().context("opening " + state.path);
  const GitRepo repo = std::move(opened).value();
  KORVANE_ASSIGN_OR_RETURN(HeadInfo h, head(repo));
  KORVANE_ASSIGN_OR_RETURN(std::vector<TreeFile> files, tree_files(repo, h.tree));

  // A damaged record of pending deletions may hide any document of the repository: this run
  // replaces them all (a full re-index, or the comparison by content below), then removes it.
  auto set_or = index::ShardSet::open_dir(shard_dir, nullptr, index::OnDamagedShard::kFail,
                                          index::OnDamagedRecord::kKeepAside);
  if (!set_or.ok()) return std::move(set_or).error().context("opening index at " + shard_dir);
  index::ShardSet set = std::move(set_or).value();
  // The saved commit is a delta's start only while it is what readers see. A run interrupted
  // after its shard (or its deletions) took effect and before it saved the state left its
  // record: readers see that run's target, which the state does not name.
  if (state.worktree || interrupted_run_of(set, name))
    return back_to_head(repo, state, h, std::move(files), data_dir, cas, start, set);

  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> interrupted,
                           finish_pending_deletions(shard_dir, set, name));
  std::vector<index::VisibleDoc> visible = repo_visible(set, name);

  IndexReport report;
  report.repo = std::string(name);
  report.commit = h.commit;
  ShardBuilder shard(shard_dir, std::string(name));
  std::unordered_set<std::string> tombstone;
  bool full = false;
  const bool damaged = index::may_concern(set.damaged_pending(), name);
  std::optional<GitOid> base;
  if (!damaged) base = fast_forward_base(repo, state, h.commit);
  if (base) {
    KORVANE_ASSIGN_OR_RETURN(std::vector<TreeFile> old_files, tree_files(repo, *base));
    std::unordered_map<std::string_view, GitOid> old_ids;
    old_ids.reserve(old_files.size());
    for (const TreeFile& f : old_files) old_ids.emplace(f.path, f.id);
    std::unordered_set<std::string_view> new_paths;
    new_paths.reserve(files.size());
    std::vector<TreeFile> changed;
    for (TreeFile& f : files) {
      new_paths.insert(f.path);
      auto it = old_ids.find(f.path);
      if (it != old_ids.end() && it->second == f.id) continue;
      if (it != old_ids.end()) tombstone.insert(f.path);
      changed.push_back(f);
    }
    for (const TreeFile& f : old_files)
      if (new_paths.count(f.path) == 0) tombstone.insert(f.path);
    for (const index::VisibleDoc& v : visible)
      if (is_secret_path(v.meta.path)) tombstone.emplace(v.meta.path);
    // A path new since the saved commit can already be visible (a shard of an earlier run whose
    // record is gone, as an older release left a run that deleted nothing): the copy written now
    // replaces it.
    std::unordered_set<std::string_view> visible_paths;
    for (const index::VisibleDoc& v : visible) visible_paths.insert(v.meta.path);
    for (const TreeFile& f : changed)
      if (visible_paths.count(f.path) != 0) tombstone.insert(f.path);
    // The files unchanged since the saved commit are indexed by the state's account. One that no
    // shard holds (its shard file was lost or removed) is extracted again, as a first index of
    // HEAD would extract it.
    std::vector<TreeFile> lost_known, lost_other;
    for (const TreeFile& f : files) {
      auto it = old_ids.find(f.path);
      if (it == old_ids.end() || it->second != f.id) continue;
      if (visible_paths.count(f.path) != 0 || is_secret_path(f.path)) continue;
      (lang_from_path(f.path) != Lang::kUnknown ? lost_known : lost_other).push_back(f);
    }
    KORVANE_TRY_STATUS(extract_into(repo, std::move(changed), cas, shard, report));
    const size_t before_lost = shard.docs();
    // A file of a known language that extraction keeps is a document lost. Those it drops
    // (binary content) and the files of no known language (indexed only when their content
    // is a marked entry) were never documents, and are read again only once a document was
    // found lost: an intact index is not read for them on every run.
    KORVANE_TRY_STATUS(extract_into(repo, std::move(lost_known), cas, shard, report));
    if (shard.docs() > before_lost)
      KORVANE_TRY_STATUS(extract_into(repo, std::move(lost_other), cas, shard, report));
    report.restored = shard.docs() - before_lost;
    if (report.restored > 0) {
      log::warn("korvane_ingest", "no shard held documents of the repository; indexing them again",
                {{"repo", name}, {"docs", std::to_string(report.restored)}});
    }
  } else {
    log::debug("korvane_ingest",
               damaged ? "a damaged record of pending deletions; full re-index"
                       : "last_commit missing or non-fast-forward; full re-index",
               {{"repo", name}});
    full = true;
    KORVANE_TRY_STATUS(extract_into(repo, std::move(files), cas, shard, report));
  }
  // The new shard is complete before anything is tombstoned, so a reader never finds a changed
  // file missing; the deletions are recorded before it takes its name, so a reader that finds it
  // never finds a replaced document still there, whenever the run stops.
  RunDeletions deletions(
      shard_dir, set, std::string(name), visible,
      [&](std::string_view path) { return full || tombstone.count(std::string(path)) != 0; }, full);
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::string> written,
                           finish_recorded(std::move(shard), deletions));
  KORVANE_ASSIGN_OR_RETURN(uint64_t deleted, deletions.write(written));

  if (full) {
    for (const index::VisibleDoc& v : visible) report.paths.emplace_back(v.meta.path);
  } else {
    report.paths.insert(report.paths.end(), tombstone.begin(), tombstone.end());
  }
  std::sort(report.paths.begin(), report.paths.end());
  report.paths.erase(std::unique(report.paths.begin(), report.paths.end()), report.paths.end());
  report.deleted = deleted;
  report.unchanged = visible.size() > deleted ? visible.size() - deleted : 0;
  report.took_ms = elapsed_ms(start);

  RepoState next;
  next.name = state.name;
  next.path = state.path;
  next.last_commit = h.commit;
  next.indexed_at = iso_now();
  KORVANE_TRY_STATUS(save_state(data_dir, next));
  run_step("state saved");
  deletions.forget();
  remove_finished_records(interrupted, name);
  remove_damaged_records(set, name);
  return report;
}

}  // namespace korvane::ingest
