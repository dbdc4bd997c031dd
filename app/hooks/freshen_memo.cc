#include "app/hooks/freshen_memo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "app/hooks/listing_memo.h"
#include "app/hooks/memo_bytes.h"
#include "core/file_util.h"
#include "ingest/cas.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"
#include "ingest/worktree.h"
#include "types/bytes.h"

namespace korvane::hooks {
namespace {

// Layout, integers little-endian: the magic line; u32 length and bytes of the root; u32 count;
// then each record: u32 length and bytes of the path, the 16 bytes of the content id, u8 1 when
// a modification time follows (else 0 and zeros), i64 seconds and u32 nanoseconds of the
// modification time, the same of the change time, u64 size, u64 inode.
constexpr std::string_view kMagic = "korvane hook memo 1\n";
constexpr size_t kFixedRecordBytes = 4 + 16 + 1 + 12 + 12 + 8 + 8;

using memo_bytes::put_time;
using memo_bytes::Reader;

std::optional<ingest::FileTime> valid_time(const struct timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) return std::nullopt;
  return ingest::FileTime{int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

std::optional<FileStat> regular_stat_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<ingest::FileTime> ctime = valid_time(st.st_ctim);
  if (!ctime) return std::nullopt;
  return FileStat{valid_time(st.st_mtim), *ctime, uint64_t(st.st_size), uint64_t(st.st_ino)};
}

}  // namespace

std::optional<FileStat> stat_regular(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return regular_stat_of(st);
}

std::string memo_path(const std::string& data_dir, std::string_view repo) {
  return data_dir + "/hook/" + std::string(repo) + ".files";
}

std::string encode_memo(const FreshenMemo& memo) {
  std::string out(kMagic);
  out.reserve(kMagic.size() + 8 + memo.root.size() + memo.files.size() * (kFixedRecordBytes + 32));
  put_u32_le(out, uint32_t(memo.root.size()));
  out += memo.root;
  put_u32_le(out, uint32_t(memo.files.size()));
  for (const auto& [path, r] : memo.files) {
    put_u32_le(out, uint32_t(path.size()));
    out += path;
    out.append(reinterpret_cast<const char*>(r.blob.bytes.data()), r.blob.bytes.size());
    put_u8(out, r.stat.mtime ? 1 : 0);
    put_time(out, r.stat.mtime.value_or(ingest::FileTime{0, 0}));
    put_time(out, r.stat.ctime);
    put_u64_le(out, r.stat.size);
    put_u64_le(out, r.stat.ino);
  }
  return out;
}

std::optional<FreshenMemo> decode_memo(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader in(bytes.substr(kMagic.size()));
  FreshenMemo memo;
  uint32_t count;
  if (!in.text(memo.root) || !in.u32(count)) return std::nullopt;
  // Every record takes at least its fixed bytes: a count beyond that is damage, not a size to
  // reserve.
  if (count > in.left() / kFixedRecordBytes) return std::nullopt;
  memo.files.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string path;
    std::string_view blob;
    MemoRecord r;
    uint8_t has_mtime;
    ingest::FileTime mtime;
    if (!in.text(path) || !in.take(r.blob.bytes.size(), blob) || !in.u8(has_mtime) ||
        has_mtime > 1 || !in.time(mtime) || !in.time(r.stat.ctime) || !in.u64(r.stat.size) ||
        !in.u64(r.stat.ino)) {
      return std::nullopt;
    }
    std::memcpy(r.blob.bytes.data(), blob.data(), blob.size());
    if (has_mtime) r.stat.mtime = mtime;
    if (!memo.files.emplace(std::move(path), r).second) return std::nullopt;
  }
  if (in.left() != 0) return std::nullopt;
  return memo;
}

namespace {

// The memo's side of one run: the records that stat confirms, handed to the listing as its cache
// (kStatNow: each file stat'ed here) or confirmed one by one through `lookup` with the stat the
// listing takes (kStatInListing), and afterwards the records this run's ids confirm, written back.
class MemoRun {
 public:
  enum class Confirm { kStatNow, kStatInListing };

  MemoRun(const std::string& data_dir, std::string_view repo, const std::string& root,
          Confirm confirm)
      : path_(memo_path(data_dir, repo)),
        dir_(data_dir + "/hook"),
        root_(root),
        // Taken before anything is listed or read: a file whose change time lies before it was
        // not written during this run.
        run_start_(ingest::file_clock_now()) {
    if (Result<std::string> bytes = read_file(path_); bytes.ok()) {
      if (std::optional<FreshenMemo> m = decode_memo(*bytes); m && m->root == root) {
        before_ = std::move(*m);
      }
    }
    cache.reserve(before_.files.size());
    if (confirm == Confirm::kStatInListing) {
      lookup = [this](const std::string& rel, const struct stat& st) {
        return confirm_by(rel, st);
      };
      return;
    }
    for (const auto& [rel, r] : before_.files) {
      std::optional<FileStat> now = stat_regular(ingest::join_path(root, rel));
      if (!now || *now != r.stat) continue;
      cache.emplace(rel, ingest::WtCacheEntry{r.stat.mtime, r.stat.size, r.blob, true});
      confirmed_.insert(rel);
    }
  }
  MemoRun(const MemoRun&) = delete;
  MemoRun& operator=(const MemoRun&) = delete;

  // After a run that succeeded: `cache` holds an id for each file of that run. A confirmed
  // record that the run took as it was stays as it was: if the file was written meanwhile, its
  // stat no longer matches the record, and the next run reads it. The id of a file read in this
  // run stands for the file as stat shows it now only when nothing has written the file since
  // the run began.
  void save() {
    // Every record confirmed and taken as it was, and no other file: the memo would be written
    // as it is.
    if (before_.root == root_ && cache.size() == before_.files.size() &&
        std::all_of(cache.begin(), cache.end(),
                    [&](const auto& kv) { return kept(kv.first, kv.second) != nullptr; })) {
      return;
    }
    FreshenMemo after;
    after.root = root_;
    after.files.reserve(cache.size());
    for (const auto& [rel, e] : cache) {
      if (const MemoRecord* r = kept(rel, e)) {
        after.files.emplace(rel, *r);
        continue;
      }
      std::optional<FileStat> now = stat_regular(ingest::join_path(root_, rel));
      if (!now || now->mtime != e.mtime || now->size != e.size || !(now->ctime < run_start_)) {
        continue;
      }
      after.files.emplace(rel, MemoRecord{*now, e.blob});
    }
    if (after == before_) return;
    if (!create_private_dir(dir_).ok()) return;
    (void)atomic_write(path_, encode_memo(after));
  }

  ingest::WorktreeCache cache;
  // Set for kStatInListing: the record of `rel` when `st` shows the file as the record does.
  std::function<std::optional<ingest::WtCacheEntry>(const std::string&, const struct stat&)> lookup;

 private:
  // The confirmed record of a file that the run took as that record shows it.
  const MemoRecord* kept(const std::string& rel, const ingest::WtCacheEntry& e) const {
    auto it = before_.files.find(rel);
    if (it == before_.files.end() || confirmed_.count(it->first) == 0) return nullptr;
    const MemoRecord& r = it->second;
    if (r.blob != e.blob || r.stat.mtime != e.mtime || r.stat.size != e.size) return nullptr;
    return &r;
  }

  std::optional<ingest::WtCacheEntry> confirm_by(const std::string& rel, const struct stat& st) {
    auto it = before_.files.find(rel);
    if (it == before_.files.end()) return std::nullopt;
    std::optional<FileStat> now = regular_stat_of(st);
    if (!now || *now != it->second.stat) return std::nullopt;
    confirmed_.insert(it->first);
    const MemoRecord& r = it->second;
    return ingest::WtCacheEntry{r.stat.mtime, r.stat.size, r.blob, true};
  }

  std::string path_, dir_, root_;
  ingest::FileTime run_start_;
  FreshenMemo before_;
  std::unordered_set<std::string_view> confirmed_;  // keys of before_
};

}  // namespace

// The listing half of a git working tree's re-index, as reindex_worktree_cached runs it: the
// repository lock, the state read again under it, the memo's records, the listing.
struct WorktreeFreshen::Listed {
  ingest::RepoLock lock;
  ingest::RepoState state;
  std::unique_ptr<MemoRun> memo;
  std::vector<ingest::WtFile> files;
  std::chrono::steady_clock::time_point start;
};

WorktreeFreshen::WorktreeFreshen(std::string data_dir, std::string_view repo)
    : data_dir_(std::move(data_dir)), repo_(repo) {}

WorktreeFreshen::~WorktreeFreshen() = default;

void WorktreeFreshen::list(std::optional<std::chrono::milliseconds> wait) {
  const auto start = std::chrono::steady_clock::now();
  outcome_ = Outcome::kUnlisted;
  Result<ingest::RepoState> state = ingest::load_state(data_dir_, repo_);
  if (!state.ok() || state->plain) return;
  // The memo is read before the lock, as the whole run's start.
  auto memo =
      std::make_unique<MemoRun>(data_dir_, repo_, state->path, MemoRun::Confirm::kStatInListing);
  std::optional<ingest::RepoLock> lock;
  if (wait) {
    if (Result<ingest::RepoLock> l = ingest::RepoLock::acquire(data_dir_, repo_, *wait); l.ok())
      lock.emplace(std::move(*l));
  } else if (Result<ingest::RepoLock> l = ingest::lock_repo(data_dir_, repo_); l.ok()) {
    lock.emplace(std::move(*l));
  }
  if (!lock) {
    outcome_ = Outcome::kBusy;
    return;
  }
  Result<ingest::RepoState> locked = ingest::load_state(data_dir_, repo_);
  if (!locked.ok() || locked->plain || locked->path != state->path) return;
  // git's listing, or the memo of it while nothing it was taken from has changed.
  ingest::WorktreeHints hints;
  Result<std::vector<std::string>> paths =
      list_with_memo(data_dir_, repo_, locked->path, nullptr, &hints.plain_folders);
  if (!paths.ok()) return;
  hints.lookup = memo->lookup;
  std::vector<ingest::WtFile> files =
      ingest::read_worktree_listed(locked->path, std::move(*paths), &memo->cache, &hints);
  listed_.reset(
      new Listed{std::move(*lock), std::move(*locked), std::move(memo), std::move(files), start});
  outcome_ = Outcome::kListed;
}

void WorktreeFreshen::list_now() {
  // Only when the lock is free at once: a busy repository is left to finish(), which waits for
  // it as every re-index does.
  list(std::chrono::milliseconds(0));
}

void WorktreeFreshen::abandon() { listed_.reset(); }

void WorktreeFreshen::finish(index::ShardSet* reuse) {
  std::optional<Result<index::ShardSet>> opened;
  if (outcome_ == Outcome::kNone || outcome_ == Outcome::kBusy) {
    // Listed here, waiting for the lock; the shards are opened meanwhile unless the caller has
    // them.
    std::thread opener;
    if (reuse == nullptr) {
      try {
        opener = std::thread([&] {
          opened.emplace(index::ShardSet::open_dir(ingest::join_path(data_dir_, "shards")));
          // The visible documents, which the delta compares with, are worked out meanwhile too.
          if (opened->ok()) (void)opened->value().cache();
        });
      } catch (const std::system_error&) {
      }
    }
    list(std::nullopt);
    if (opener.joinable()) opener.join();
  }
  // A lock that stayed busy: the run is skipped, as any re-index skips it.
  if (outcome_ == Outcome::kBusy) return;
  if (outcome_ != Outcome::kListed) {
    fallback();
    return;
  }
  if (reuse == nullptr && opened && opened->ok()) reuse = &opened->value();
  write(reuse);
  listed_.reset();
}

void WorktreeFreshen::write(index::ShardSet* reuse) {
  Result<ingest::cas::Cas> cas = ingest::cas::Cas::open(data_dir_ + "/cas");
  if (!cas.ok()) return;
  ingest::RepoState next = listed_->state;
  next.indexed_at = ingest::iso_now();
  next.worktree = true;
  // A file the delta reads only to find it indexed as it is (CRLF line ends, indexed as
  // committed) is remembered by the id of its bytes, which the index holds.
  std::vector<std::pair<std::string, BlobId>> read_unchanged;
  Result<ingest::IndexReport> report = ingest::delta_by_content_locked(
      listed_->state, std::move(next), data_dir_, *cas, std::move(listed_->files), "worktree",
      listed_->start, reuse, &read_unchanged);
  if (!report.ok()) return;
  MemoRun& memo = *listed_->memo;
  for (const auto& [path, id] : read_unchanged) {
    if (auto it = memo.cache.find(path); it != memo.cache.end()) it->second.blob = id;
  }
  memo.save();
}

void WorktreeFreshen::fallback() {
  // A plain folder, a repository whose state does not read, a lock that stayed busy or a listing
  // that failed: the re-index as it runs anywhere else, with the memo for a plain folder.
  Result<ingest::cas::Cas> cas = ingest::cas::Cas::open(data_dir_ + "/cas");
  if (!cas.ok()) return;
  Result<ingest::RepoState> state = ingest::load_state(data_dir_, repo_);
  if (!state.ok() || !state->plain) {
    (void)ingest::reindex_worktree_cached(repo_, data_dir_, *cas, nullptr);
    return;
  }
  MemoRun memo(data_dir_, repo_, state->path, MemoRun::Confirm::kStatNow);
  if (ingest::reindex_worktree_cached(repo_, data_dir_, *cas, &memo.cache).ok()) memo.save();
}

bool list_while(WorktreeFreshen& freshen, const std::function<bool()>& check) {
  bool answer = false;
  std::thread checker;
  try {
    checker = std::thread([&] { answer = check(); });
  } catch (const std::system_error&) {
  }
  freshen.list_now();
  if (!checker.joinable()) return check();
  checker.join();
  return answer;
}

void freshen_with_memo(const std::string& data_dir, std::string_view repo, index::ShardSet* reuse) {
  WorktreeFreshen(data_dir, repo).finish(reuse);
}

}  // namespace korvane::hooks
