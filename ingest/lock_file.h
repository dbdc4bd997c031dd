// Lock files shared by processes on one data directory. Holding a lock means having created its
// file exclusively; the file holds "<pid>@<host>": the holder's process id in decimal and the
// host's name. A file whose process is gone from this host (a holder killed outright) is taken
// over at once; any other file older than the lock's limit is taken to be left by a holder that
// died elsewhere, and is taken over too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace korvane::ingest {

// One lock file this process created. Releasing removes the file only while it is still the one
// created here (same device, inode and modification time), so a holder whose lock was taken over
// as stale never deletes the new holder's file.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile() { release(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;

  // kExists only when the file is there (EEXIST): a lock someone holds. kFailed for every other
  // failure to create it (a read-only or full file system, a folder this user may not write),
  // which no wait mends: `failure`, when given, receives the system's error number then.
  enum class Outcome { kCreated, kExists, kFailed };
  // Creates `path` exclusively (mode 0666 before the umask) holding owner_text(): the content is
  // written under a temporary name beside it and linked into place, so the file is never seen
  // empty.
  static Outcome create(const std::string& path, LockFile* out, int* failure = nullptr);
  // The same with `owner` as the file's content.
  static Outcome create(const std::string& path, LockFile* out, std::string_view owner,
                        int* failure = nullptr);
  // The error of a kFailed create of `path`: "creating lock file <path>" with the system's
  // reason as its cause.
  static Error creation_error(const std::string& path, int failure);
  // Makes every create in this process fail with `failure` as the system's error (tests only:
  // an error the test cannot cause for real, such as a full disk; 0 ends it). EEXIST is taken
  // as a file that is there.
  static void fail_creates_for_testing(int failure);

  // "<pid>@<host>" of this process.
  static std::string owner_text();

  // The process id recorded in the lock file at `path` when that process is gone: the file names
  // this host and kill(pid, 0) fails with ESRCH. Nothing otherwise (another host, a live or
  // unknown process, a file without a host, an unreadable file).
  static std::optional<pid_t> dead_holder(const std::string& path);

  // Takes over a lock file judged left behind: unlinks `path` unless it is no longer the file
  // that was judged (another process took it over and created its own meanwhile).
  static void remove_left_behind(const std::string& path, const struct stat& judged);

  // Whether an existing lock file counts as left behind: its metadata cannot be read, its
  // modification time lies in the future, or it is more than `limit_secs` whole seconds old.
  static bool is_stale(const std::string& path, uint64_t limit_secs);
  // The same judged from metadata already read (the file a caller is about to remove).
  static bool is_stale(const struct stat& st, uint64_t limit_secs);

  const std::string& path() const { return path_; }
  bool held() const { return !path_.empty(); }
  void release();
  // Sets the file's modification time to now, so a long holder is not judged stale, and
  // remembers the new time for release(). False (and nothing touched) when the file is no longer
  // the one created here.
  bool refresh();

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct timespec mtime_ {};
};

// Guards the re-index by content of one repository: <root>/repos/<name>.lock, stale after 120 s.
class RepoLock {
 public:
  static constexpr uint64_t kStaleSecs = 120;
  static constexpr std::chrono::milliseconds kPoll{25};

  // Waits, polling every 25 ms, until the lock is taken or `timeout` has passed: then an error
  // of kind ErrorKind::kBusy. A stale file, or one whose process is gone from this host, is
  // taken over at once with a warning. Any other failure to create the file (a read-only or full
  // file system, a folder this user may not write) is no busy lock: it is returned at once
  // (LockFile::creation_error). An invalid repository name is an invalid-input error.
  static Result<RepoLock> acquire(const std::string& root, std::string_view name,
                                  std::chrono::milliseconds timeout);

  const std::string& path() const { return file_.path(); }

 private:
  LockFile file_;
};

// Guards the background sync of other repositories: <dir>/sync.lock, stale after 1800 s.
class SyncLock {
 public:
  static constexpr uint64_t kStaleSecs = 1800;

  // Never waits: nothing when a fresh lock of a live holder is held, or when the file cannot be
  // created (logged as a warning naming the file and the reason).
  static std::optional<SyncLock> try_acquire(const std::string& dir);

  const std::string& path() const { return file_.path(); }

 private:
  LockFile file_;
};

}  // namespace korvane::ingest
