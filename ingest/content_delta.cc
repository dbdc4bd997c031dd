#include "ingest/content_delta.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/file_util.h"
#include "core/log.h"
#include "index/pending_deletions.h"
#include "index/shard_peek.h"
#include "ingest/extract.h"
#include "ingest/plain_files.h"
#include "ingest/skip_rules.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

bool has_cr(std::string_view bytes) {
  return std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

WtFile WtFile::from_bytes(std::string path, std::string bytes) {
  WtFile f;
  f.path = std::move(path);
  std::string storage;
  f.blob = BlobId::from_content(normalize_crlf(bytes, storage));
  f.content = std::move(bytes);
  return f;
}

WtFile WtFile::cached(std::string path, BlobId blob) {
  WtFile f;
  f.path = std::move(path);
  f.blob = blob;
  return f;
}

WtFile WtFile::unreadable_at(std::string path, std::string why) {
  WtFile f;
  f.path = std::move(path);
  f.unreadable = std::move(why);
  return f;
}

FileTime file_clock_now() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return {0, 0};
  return {int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

WtCacheEntry make_cache_entry(std::optional<FileTime> mtime, uint64_t size, const BlobId& blob,
                              FileTime run_start) {
  const bool settled = mtime.has_value() && *mtime < run_start;
  return WtCacheEntry{mtime, size, blob, settled};
}

bool cache_entry_current(const WtCacheEntry& entry, const std::optional<FileTime>& mtime,
                         uint64_t size) {
  return entry.settled && entry.mtime == mtime && entry.size == size;
}

std::string_view normalize_crlf(std::string_view bytes, std::string& storage) {
  if (!has_cr(bytes)) return bytes;
  storage.clear();
  storage.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    storage.push_back(bytes[i]);
  }
  return storage;
}

std::string normalize_crlf(std::string_view bytes) {
  std::string storage;
  std::string_view out = normalize_crlf(bytes, storage);
  if (out.data() == storage.data()) return storage;
  return std::string(out);
}

std::vector<index::VisibleDoc> repo_visible(const index::ShardSet& set, std::string_view repo) {
  std::vector<index::VisibleDoc> out;
  for (const index::VisibleDoc& d : set.cache().docs) {
    if (d.shard >= set.size()) continue;
    auto name = set.shard(d.shard).repo_name(d.meta.repo_id);
    if (name.value_or(std::string_view()) == repo) out.push_back(d);
  }
  return out;
}

namespace {

using DocidsByShard = std::unordered_map<size_t, std::vector<uint32_t>>;

// Adds to `by_shard` every live document of `repo` whose path is in `paths` (any path, without
// `paths`), in the shards from index `from` on, except the shard whose file is `spare`.
void find_live_copies(const index::ShardSet& set, std::string_view repo,
                      const std::unordered_set<std::string>* paths, size_t from,
                      const std::string* spare, DocidsByShard& by_shard) {
  for (size_t i = from; i < set.size(); ++i) {
    const index::Shard& shard = set.shard(i);
    if (spare != nullptr && shard.path() == *spare) continue;
    std::vector<uint32_t> repo_ids;
    for (uint32_t id = 0; id < shard.repos().size(); ++id)
      if (shard.repos()[id] == repo) repo_ids.push_back(id);
    if (repo_ids.empty()) continue;
    for (uint64_t docid = 0; docid < shard.doc_count(); ++docid) {
      if (shard.is_deleted(uint32_t(docid))) continue;
      std::optional<DocMeta> meta = shard.doc(uint32_t(docid));
      if (!meta) continue;
      if (std::find(repo_ids.begin(), repo_ids.end(), meta->repo_id) == repo_ids.end()) continue;
      if (paths == nullptr || paths->count(meta->path) != 0) by_shard[i].push_back(uint32_t(docid));
    }
  }
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Tombstones `by_shard` in the shards of `set`. With `clear`, empties the set's visibility cache
// first (the deletions change what is visible).
Status delete_all(index::ShardSet& set, DocidsByShard& by_shard, bool clear = true) {
  if (clear) set.clear_cache();
  for (auto& [index, ids] : by_shard) {
    if (index >= set.size())
      return Error::invalid_data("shard index " + std::to_string(index) + " out of range");
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    KORVANE_TRY_STATUS(set.shard_mut(index).delete_docs(ids));
    run_step("shard tombstoned");
  }
  return ok_status();
}

bool any_merged(const index::ShardSet& set) {
  for (const index::Shard& shard : set.shards())
    if (!shard.still_at_path()) return true;
  return false;
}

std::string file_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the folder `dir` lost a shard of `set`, or holds one besides them and `written` that
// may hold documents of `repo` (a merge's compound shard): the shard names its repositories in
// META, and one that cannot be read counts.
bool folder_moved_on(const index::ShardSet& set, const std::string& dir, std::string_view repo,
                     const std::optional<std::string>& written) {
  if (any_merged(set)) return true;
  std::unordered_set<std::string> known;
  for (const index::Shard& shard : set.shards()) known.insert(file_name(shard.path()));
  if (written) known.insert(file_name(*written));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  bool moved = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".vrsk") || known.count(std::string(name)) != 0) continue;
    std::optional<std::vector<std::string>> repos =
        index::peek_repositories(dir + "/" + std::string(name));
    if (!repos || std::find(repos->begin(), repos->end(), repo) != repos->end()) {
      moved = true;
      break;
    }
  }
  ::closedir(d);
  return moved;
}

}  // namespace

void set_run_step_hook_for_testing(std::function<void(std::string_view step)> hook) {
  step_hook() = std::move(hook);
}

void run_step(std::string_view step) {
  if (step_hook()) step_hook()(step);
}

RunDeletions::RunDeletions(std::string shard_dir, index::ShardSet& set, std::string repo,
                           const std::vector<index::VisibleDoc>& visible,
                           const std::function<bool(std::string_view path)>& matches, bool all)
    : shard_dir_(std::move(shard_dir)), set_(set), on_(&set), repo_(std::move(repo)), all_(all) {
  size_t first_shard = SIZE_MAX;
  for (const index::VisibleDoc& v : visible) {
    if (!matches(v.meta.path)) continue;
    targets_[v.shard].push_back(v.docid);
    paths_.emplace(v.meta.path);
    first_shard = std::min(first_shard, v.shard);
    ++count_;
  }
  // Older live copies of the same paths. The visible copy is the first live one in precedence
  // order, so any other lies in a later (older) shard than the earliest matched one.
  if (count_ > 0) find_live_copies(set_, repo_, &paths_, first_shard + 1, nullptr, targets_);
}

Status RunDeletions::follow_folder(const std::optional<std::string>& written, bool force) {
  if (!force && !folder_moved_on(*on_, shard_dir_, repo_, written)) return ok_status();
  log::debug("korvane_ingest",
             "the shard folder changed during the re-index; finding the deletions again",
             {{"repo", repo_}});
  auto fresh = index::ShardSet::open_dir(shard_dir_, nullptr, index::OnDamagedShard::kFail,
                                         index::OnDamagedRecord::kKeepAside);
  if (!fresh.ok()) return std::move(fresh).error().context("opening index at " + shard_dir_);
  fresh_ = std::move(fresh).value();
  on_ = &*fresh_;
  // The run's shard sorts before every other (it took its place under the lock), so its record
  // reaches them all: every live copy, wherever a merge put it. The open hid what the record
  // reaches: those are found in what it hid.
  targets_.clear();
  // Unless a merge that does not take turns (an older binary) folded this run's own shard away:
  // it read the record and left out every document the record reaches, and its copies of this
  // run's documents are the new ones.
  const bool own_gone =
      written && std::none_of(on_->shards().begin(), on_->shards().end(),
                              [&](const index::Shard& s) { return s.path() == *written; });
  if (!own_gone)
    find_live_copies(*on_, repo_, all_ ? nullptr : &paths_, 0, written ? &*written : nullptr,
                     targets_);
  for (const index::PendingFile& p : on_->pending()) {
    if (!record_ || p.path != *record_) continue;
    for (const auto& [index, ids] : p.hidden)
      targets_[index].insert(targets_[index].end(), ids.begin(), ids.end());
  }
  return ok_status();
}

Status RunDeletions::record(const std::optional<std::string>& new_shard) {
  // A run whose shard takes its name is recorded even when it deletes nothing: until it has saved
  // its state, readers see its documents while the state names the run's start.
  if (targets_.empty() && !new_shard) return ok_status();
  if (!new_shard) {
    run_step("deletions found");
    KORVANE_TRY_STATUS(publication_.acquire(shard_dir_));
    KORVANE_TRY_STATUS(follow_folder(std::nullopt, false));
    if (targets_.empty()) return ok_status();
  }
  index::PendingDeletion d;
  d.repo = repo_;
  // Without deletions the record reaches nothing: no paths (not `all`, which would reach every
  // document of the repository after the anchor).
  d.all = all_ && !targets_.empty();
  if (!d.all) {
    d.paths.assign(paths_.begin(), paths_.end());
    std::sort(d.paths.begin(), d.paths.end());
  }
  if (new_shard) {
    d.anchor = file_name(*new_shard);
  } else {
    // No shard of this run to anchor to: the newest shard holding a document to delete, which
    // no later shard of the repository precedes until the next run has finished this one.
    size_t newest = SIZE_MAX;
    for (const auto& [index, ids] : targets_) newest = std::min(newest, index);
    if (newest >= on_->size())
      return Error::invalid_data("shard index " + std::to_string(newest) + " out of range");
    d.anchor = file_name(on_->shard(newest).path());
    d.anchor_included = true;
  }
  Result<std::string> written = index::write_pending(shard_dir_, d);
  if (!written.ok()) return std::move(written).error().context("recording deletions of " + repo_);
  record_ = std::move(written).value();
  run_step("deletions recorded");
  return ok_status();
}

Result<uint64_t> RunDeletions::write(const std::optional<std::string>& written) {
  if (targets_.empty()) {
    publication_.release();
    return uint64_t(0);
  }
  KORVANE_TRY_STATUS(publication_.acquire(shard_dir_));
  KORVANE_TRY_STATUS(follow_folder(written, false));
  Status done = delete_all(*on_, targets_);
  if (!done.ok() && any_merged(*on_)) {
    // A merge that does not take turns (an older binary) replaced shards meanwhile.
    KORVANE_TRY_STATUS(follow_folder(written, true));
    done = delete_all(*on_, targets_);
  }
  KORVANE_TRY_STATUS(done);
  publication_.release();
  run_step("tombstones written");
  return count_;
}

Result<std::optional<std::string>> write_recorded(const std::string& shard_dir,
                                                  std::string_view repo,
                                                  std::vector<PreparedDoc>&& docs,
                                                  RunDeletions& deletions) {
  ShardBuilder shard(shard_dir, std::string(repo));
  KORVANE_TRY_STATUS(shard.add(std::move(docs)));
  return finish_recorded(std::move(shard), deletions);
}

Result<std::optional<std::string>> finish_recorded(ShardBuilder&& shard, RunDeletions& deletions) {
  // The shard draws its place under the folder's publication lock, which the run holds on, through
  // the record and the rename, until its last tombstone (RunDeletions::write).
  shard.set_publication_lock(&deletions.publication());
  shard.set_when_durable([] { run_step("shard synced"); });
  shard.set_before_publish(
      [&](const std::string& final_path) -> Status { return deletions.record(final_path); });
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::string> written, std::move(shard).finish());
  if (written) {
    run_step("shard in place");
  } else {
    KORVANE_TRY_STATUS(deletions.record(std::nullopt));
  }
  return written;
}

void RunDeletions::forget() {
  if (!record_) return;
  if (::unlink(record_->c_str()) != 0 && errno != ENOENT) {
    log::warn("korvane_ingest", "cannot remove a record of pending deletions",
              {{"path", *record_}, {"error", std::strerror(errno)}});
  }
  record_.reset();
}

Result<uint64_t> tombstone_replaced(const std::string& shard_dir, index::ShardSet& set,
                                    std::string_view repo,
                                    const std::vector<index::VisibleDoc>& visible,
                                    const std::function<bool(std::string_view path)>& matches,
                                    const std::optional<std::string>& written) {
  RunDeletions deletions(shard_dir, set, std::string(repo), visible, matches);
  return deletions.write(written);
}

bool interrupted_run_of(const index::ShardSet& set, std::string_view repo) {
  return std::any_of(set.pending().begin(), set.pending().end(),
                     [&](const index::PendingFile& p) { return p.deletion.repo == repo; });
}

Result<std::vector<std::string>> finish_pending_deletions(const std::string& shard_dir,
                                                          index::ShardSet& set,
                                                          std::string_view repo) {
  index::sweep_pending_leftovers(shard_dir);
  index::ShardSet fresh;
  index::ShardSet* on = &set;
  std::vector<std::string> finished;
  for (int attempt = 1;; ++attempt) {
    bool again = false;
    std::vector<index::PendingFile> records;
    for (const index::PendingFile& p : on->pending())
      if (p.deletion.repo == repo) records.push_back(p);
    for (const index::PendingFile& p : records) {
      // What the record hides is hidden already: writing it changes no answer.
      DocidsByShard by_shard(p.hidden.begin(), p.hidden.end());
      Status st = delete_all(*on, by_shard, /*clear=*/false);
      if (!st.ok()) {
        if (attempt < 3 && any_merged(*on)) {
          again = true;
          break;
        }
        return std::move(st).error().context("finishing the deletions of " + p.path);
      }
      if (std::find(finished.begin(), finished.end(), p.path) != finished.end()) continue;
      finished.push_back(p.path);
      log::info("korvane_ingest", "finished the deletions of an interrupted run",
                {{"repo", repo}, {"path", p.path}, {"anchored", p.anchored ? "yes" : "no"}});
    }
    if (!again) return finished;
    // A merge replaced shards meanwhile: the folder as it is now.
    auto opened = index::ShardSet::open_dir(shard_dir, nullptr, index::OnDamagedShard::kFail,
                                            index::OnDamagedRecord::kKeepAside);
    if (!opened.ok()) return std::move(opened).error().context("opening index at " + shard_dir);
    fresh = std::move(opened).value();
    on = &fresh;
  }
}

void remove_finished_records(const std::vector<std::string>& paths, std::string_view repo) {
  for (const std::string& path : paths) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::warn("korvane_ingest", "cannot remove the record of an interrupted run",
                {{"repo", repo}, {"path", path}, {"error", std::strerror(errno)}});
    }
  }
}

namespace {

// Removes a damaged record of pending deletions whose documents were all replaced.
Status remove_damaged_record(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::from_errno("removing " + path, errno);
  }
  log::info("korvane_ingest", "removed a damaged record of pending deletions", {{"path", path}});
  return ok_status();
}

}  // namespace

void remove_damaged_records(const index::ShardSet& set, std::string_view repo) {
  for (const index::DamagedPending& d : set.damaged_pending()) {
    if (d.repo != repo) continue;
    if (Status st = remove_damaged_record(d.path); !st.ok()) {
      log::warn("korvane_ingest", "cannot remove a damaged record of pending deletions",
                {{"repo", repo}, {"error", st.error().to_string()}});
    }
  }
}

std::vector<std::string> unclaimed_damaged_records(const std::string& shard_dir,
                                                   const std::vector<std::string>& registered) {
  std::vector<index::DamagedPending> damaged;
  index::list_pending(shard_dir, &damaged);
  std::vector<std::string> out;
  for (const index::DamagedPending& d : damaged)
    if (!d.repo || std::find(registered.begin(), registered.end(), *d.repo) == registered.end())
      out.push_back(d.path);
  return out;
}

Status remove_unclaimed_damaged_records(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) KORVANE_TRY_STATUS(remove_damaged_record(path));
  return ok_status();
}

Error repo_busy_error(std::string_view repo) {
  return Error("another process is re-indexing repo '" + std::string(repo) + "'; skipped",
               ErrorKind::kBusy);
}

namespace {
std::atomic<int64_t> g_lock_wait_ms{kRepoLockWait.count()};
}  // namespace

void set_repo_lock_wait_for_testing(std::optional<std::chrono::milliseconds> wait) {
  g_lock_wait_ms = wait.value_or(kRepoLockWait).count();
}

Result<RepoLock> lock_repo(const std::string& data_dir, std::string_view name) {
  Result<RepoLock> lock =
      RepoLock::acquire(data_dir, name, std::chrono::milliseconds(g_lock_wait_ms.load()));
  if (!lock.ok() && lock.error().kind() == ErrorKind::kBusy) {
    log::debug("korvane_ingest", "another process is re-indexing this repo; skipping",
               {{"repo", name}});
    return repo_busy_error(name);
  }
  return lock;
}

Result<IndexReport> delta_by_content(const RepoState& old_state, RepoState new_state,
                                     const std::string& data_dir, const cas::Cas& cas,
                                     std::vector<WtFile> files, std::string_view commit) {
  auto start = std::chrono::steady_clock::now();
  KORVANE_ASSIGN_OR_RETURN(RepoLock lock, lock_repo(data_dir, old_state.name));
  return delta_by_content_locked(old_state, std::move(new_state), data_dir, cas, std::move(files),
                                 commit, start);
}

bool set_still_current(const index::ShardSet& set, const std::string& shard_dir) {
  if (set.layered()) return false;
  DIR* d = ::opendir(shard_dir.c_str());
  if (d == nullptr) return false;
  const std::string base =
      shard_dir.empty() || shard_dir.back() == '/' ? shard_dir : shard_dir + "/";
  std::unordered_set<std::string> paths;
  bool leftover = false;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      leftover = leftover || errno != 0;
      break;
    }
    std::string_view n = e->d_name;
    // A merge's leftover is swept by an open of the folder: leave that to one.
    if (n.ends_with(".stale")) leftover = true;
    if (n.ends_with(".vrsk")) paths.insert(base + std::string(n));
    // A record of pending deletions the set did not read: an open would apply it.
    if (n.ends_with("." + std::string(index::kPendingExtension))) {
      const std::string path = base + std::string(n);
      leftover = leftover ||
                 (std::none_of(set.pending().begin(), set.pending().end(),
                               [&](const index::PendingFile& p) { return p.path == path; }) &&
                  std::none_of(set.damaged_pending().begin(), set.damaged_pending().end(),
                               [&](const index::DamagedPending& p) { return p.path == path; }));
    }
  }
  ::closedir(d);
  if (leftover || paths.size() != set.size()) return false;
  for (const index::Shard& shard : set.shards()) {
    if (paths.count(shard.path()) == 0 || !shard.still_at_path()) return false;
    Result<index::DocidBitmap> now = shard.read_tombstones_now();
    if (!now.ok() || !(*now == shard.tombstones())) return false;
  }
  return true;
}

Result<IndexReport> delta_by_content_locked(
    const RepoState& old_state, RepoState new_state, const std::string& data_dir,
    const cas::Cas& cas, std::vector<WtFile> files, std::string_view commit,
    std::chrono::steady_clock::time_point start, index::ShardSet* reuse,
    std::vector<std::pair<std::string, BlobId>>* read_unchanged) {
  const std::string& name = old_state.name;
  const std::string shard_dir = join_path(data_dir, "shards");
  KORVANE_TRY_STATUS(create_private_dir(shard_dir));
  index::ShardSet fresh;
  const bool reused = reuse != nullptr && set_still_current(*reuse, shard_dir);
  if (!reused) {
    auto opened = index::ShardSet::open_dir(shard_dir, nullptr, index::OnDamagedShard::kFail,
                                            index::OnDamagedRecord::kKeepAside);
    if (!opened.ok()) return std::move(opened).error().context("opening index at " + shard_dir);
    fresh = std::move(opened).value();
  }
  index::ShardSet& set = reused ? *reuse : fresh;
  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> interrupted,
                           finish_pending_deletions(shard_dir, set, name));
  // A damaged record of pending deletions may have hidden older copies of any document: every
  // listed file is written again, and every copy of it tombstoned, as a first index would leave it.
  const bool rewrite_all = index::may_concern(set.damaged_pending(), name);
  std::vector<index::VisibleDoc> visible = repo_visible(set, name);
  std::unordered_map<std::string_view, BlobId> visible_blob;
  visible_blob.reserve(visible.size());
  for (const index::VisibleDoc& v : visible) visible_blob.emplace(v.meta.path, v.meta.blob);

  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  std::unordered_set<std::string> tombstone;
  std::vector<SourceFile> queue;
  // Folders that could not be listed: what is indexed below them is kept.
  std::vector<std::string_view> unlisted;
  const std::string& root = old_state.path;
  for (WtFile& f : files) {
    if (f.unreadable) {
      if (!f.path.empty() && f.path.back() == '/') {
        unlisted.push_back(f.path);
        continue;
      }
      seen.insert(f.path);
      const std::string full = join_path(root, f.path);
      if (visible_blob.count(f.path) != 0) {
        log::warn("korvane_ingest", "keeping the indexed version of an unreadable file",
                  {{"path", full}, {"error", *f.unreadable}});
      } else {
        log::warn("korvane_ingest", "skip: unreadable", {{"path", full}, {"error", *f.unreadable}});
      }
      continue;
    }
    seen.insert(f.path);
    auto vis = visible_blob.find(f.path);
    const bool indexed = vis != visible_blob.end();
    std::string bytes;
    std::optional<BlobId> normalized_id;
    if (!f.content) {
      if (indexed && vis->second == f.blob && !rewrite_all) continue;
      if (old_state.plain) {
        std::optional<std::string> got = plain_bytes(root, f.path, old_state.pdf_text);
        if (!got) continue;
        bytes = std::move(*got);
      } else {
        Result<std::string> got = read_file(join_path(root, f.path));
        if (!got.ok()) continue;
        bytes = std::move(got).value();
      }
    } else {
      bytes = std::move(*f.content);
      normalized_id = f.blob;
    }
    const bool crlf = has_cr(bytes);
    if (indexed && !rewrite_all) {
      // The raw bytes first: a document indexed from a HEAD blob holds them as committed.
      BlobId raw = (normalized_id && !crlf) ? *normalized_id : BlobId::from_content(bytes);
      if (raw == vis->second) {
        if (read_unchanged != nullptr && raw != f.blob) read_unchanged->emplace_back(f.path, raw);
        continue;
      }
      if (crlf) {
        std::string storage;
        std::string_view norm = normalize_crlf(bytes, storage);
        if (norm.size() != bytes.size()) {
          BlobId lf = normalized_id ? *normalized_id : BlobId::from_content(norm);
          if (lf == vis->second) continue;
        }
      }
    }
    if (indexed) tombstone.insert(f.path);
    if (crlf) bytes = normalize_crlf(bytes);
    queue.push_back(SourceFile{f.path, std::move(bytes)});
  }

  // Documents whose file is gone. An entry of no known language (a name-only or PDF text entry
  // of a plain folder) stays while a regular file is still there.
  auto below_unlisted = [&](std::string_view path) {
    for (std::string_view folder : unlisted)
      if (path.starts_with(folder)) return true;
    return false;
  };
  for (const auto& [path, blob] : visible_blob) {
    if (seen.count(path) != 0) continue;
    if (below_unlisted(path)) continue;
    if (is_secret_path(path) || lang_from_path(path) != Lang::kUnknown ||
        !is_regular_file(join_path(root, path)))
      tombstone.emplace(path);
  }
  for (const index::VisibleDoc& v : visible)
    if (is_secret_path(v.meta.path)) tombstone.emplace(v.meta.path);

  IndexReport report;
  report.repo = name;
  report.commit = std::string(commit);
  for (const SourceFile& q : queue) report.paths.push_back(q.path);
  report.paths.insert(report.paths.end(), tombstone.begin(), tombstone.end());
  std::sort(report.paths.begin(), report.paths.end());
  report.paths.erase(std::unique(report.paths.begin(), report.paths.end()), report.paths.end());

  std::vector<PreparedDoc> docs = extract_docs(std::move(queue), cas);
  for (const PreparedDoc& d : docs) count_written(report, d);
  RunDeletions deletions(shard_dir, set, name, visible, [&](std::string_view path) {
    return tombstone.count(std::string(path)) != 0;
  });
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::string> written,
                           write_recorded(shard_dir, name, std::move(docs), deletions));
  KORVANE_ASSIGN_OR_RETURN(uint64_t deleted, deletions.write(written));
  KORVANE_TRY_STATUS(save_state(data_dir, new_state));
  run_step("state saved");
  deletions.forget();
  remove_finished_records(interrupted, name);
  remove_damaged_records(set, name);
  report.deleted = deleted;
  report.unchanged = visible.size() > deleted ? visible.size() - deleted : 0;
  report.took_ms = elapsed_ms(start);
  return report;
}

}  // namespace korvane::ingest
