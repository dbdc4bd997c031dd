#include "embed/rindex_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_util.h"
#include "embed/crash_point.h"
#include "embed/rindex_seen.h"

namespace korvane::embed {
namespace {

// An exclusive flock on the model's folder for the span of one save: saves of several processes
// (each adopting the file before writing its own) then follow one another instead of
// overwriting each other's additions. The kernel drops it with the descriptor, also when a
// process dies, and no lock file is left behind.
class FolderLock {
 public:
  static Result<FolderLock> take(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno("opening " + dir, errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::from_errno("locking " + dir, e);
    }
    return FolderLock(fd);
  }
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

bool file_size_is_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

uint32_t shard_of(std::string_view term) { return uint32_t(fnv1a64(term) & 31); }

std::optional<EntryView> Vocab::get(std::string_view term) const {
  const EntryMap& m = shards[shard_of(term)];
  if (auto it = m.find(term); it != m.end()) return EntryView{it->second.count, it->second.comps};
  if (removed.contains(term)) return std::nullopt;
  if (base) return base->get(term);
  return std::nullopt;
}

size_t Vocab::len() const {
  size_t n = base ? base->n_entries() : 0;
  n -= std::min(n, removed.size());
  for (size_t f : fresh) n += f;
  return n;
}

bool Vocab::hidden_in_base(std::string_view term) const {
  return !base || removed.contains(term) || !base->get(term).has_value();
}

void Vocab::recount_fresh() {
  for (size_t s = 0; s < kShardCount; ++s) {
    fresh[s] = 0;
    for (const auto& [term, entry] : shards[s]) fresh[s] += hidden_in_base(term) ? 1 : 0;
  }
}

Status Model::save_snapshot(const std::string& path, const SeenUpdate* seen) {
  const std::string dir = parent_dir(path);
  if (Status made = create_private_dir(dir); !made.ok()) {
    return std::move(made).error().context("creating " + dir);
  }
  KORVANE_ASSIGN_OR_RETURN(FolderLock lock, FolderLock::take(dir));
  // Adopt a file another process wrote (or one rebuilt since): its terms survive, this
  // process's overlay wins where both touched a term, and only this process's increase of the
  // text count is added to the file's.
  // The seen mark of the file on disk: 0 without one (nothing learned), none for a file saved
  // without marks or that cannot be read.
  const std::optional<FileIdentity> on_disk = file_identity(path);
  std::optional<uint64_t> disk_mark;
  if (!on_disk || file_size_is_zero(path)) {
    // No file, or an empty one: nothing learned.
    disk_mark = 0;
  } else if (on_disk == disk_identity && vocab.base && vocab.base->identity() == *on_disk) {
    disk_mark = vocab.base->seen_mark();
  }
  if (auto id = on_disk; id && id != disk_identity && is_snapshot(path)) {
    auto disk = Snapshot::open(path);
    if (disk.ok()) disk_mark = (*disk)->seen_mark();
    if (disk.ok() && (*disk)->dim() == 2048) {
      uint64_t increase = texts >= disk_texts ? texts - disk_texts : 0;
      texts = (*disk)->texts() + increase;
      disk_texts = (*disk)->texts();
      disk_identity = (*disk)->identity();
      vocab.base = *disk;
      vocab.removed.clear();
      vocab.recount_fresh();
    }
  }
  std::vector<EntryRef> entries;
  entries.reserve(vocab.len());
  for (const EntryMap& m : vocab.shards) {
    for (const auto& [term, e] : m) entries.push_back({term, e.count, e.comps});
  }
  if (const Snapshot* base = vocab.base.get()) {
    for (uint32_t i = 0; i < base->n_entries(); ++i) {
      SnapshotEntry e = base->entry(i);
      if (!e.term_ok || vocab.removed.contains(e.term) ||
          vocab.shards[shard_of(e.term)].contains(e.term)) {
        continue;
      }
      entries.push_back({e.term, e.count, e.comps});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const EntryRef& a, const EntryRef& b) { return a.term < b.term; });
  std::optional<SeenListLock> list;
  std::optional<uint64_t> mark;
  if (seen != nullptr) {
    KORVANE_ASSIGN_OR_RETURN(SeenListLock taken, SeenListLock::take(seen->list_path, true));
    list.emplace(std::move(taken));
    KORVANE_TRY_STATUS(list->settle(disk_mark, path));
    KORVANE_ASSIGN_OR_RETURN(mark, list->append(seen->learned));
    crash_point("seen-list-appended");
  }
  KORVANE_ASSIGN_OR_RETURN(SnapshotPtr written, Snapshot::write(path, 2048, texts, entries, mark));
  crash_point("model-renamed");
  entries.clear();
  Vocab fresh_vocab;
  fresh_vocab.base = std::move(written);
  vocab = std::move(fresh_vocab);
  disk_identity = vocab.base->identity();
  disk_texts = texts;
  return ok_status();
}

}  // namespace korvane::embed
