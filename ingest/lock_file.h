// Lock files shared by processes on one data directory. Holding a lock means having created its
// file exclusively; the file holds the holder's process id in decimal. A file older than the
// lock's limit is taken to be left by a holder that died, and is taken over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

  enum class Outcome { kCreated, kExists, kFailed };
  // Creates `path` exclusively (mode 0666 before the umask) and writes the process id into it.
  static Outcome create(const std::string& path, LockFile* out);

  // Whether an existing lock file counts as left behind: its metadata cannot be read, its
  // modification time lies in the future, or it is more than `limit_secs` whole seconds old.
  static bool is_stale(const std::string& path, uint64_t limit_secs);

  const std::string& path() const { return path_; }
  bool held() const { return !path_.empty(); }
  void release();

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

  // Waits, polling every 25 ms, until the lock is taken or `timeout` has passed (nothing then).
  // A stale file is taken over at once with a warning. An error other than an existing file
  // (an unwritable folder) is polled like a busy lock, so the deadline ends the wait. An invalid
  // repository name gives nothing at once.
  static std::optional<RepoLock> acquire(const std::string& root, std::string_view name,
                                         std::chrono::milliseconds timeout);

  const std::string& path() const { return file_.path(); }

 private:
  LockFile file_;
};

// Guards the background sync of other repositories: <dir>/sync.lock, stale after 1800 s.
class SyncLock {
 public:
  static constexpr uint64_t kStaleSecs = 1800;

  // Never waits: nothing when a fresh lock is held (or the file cannot be created).
  static std::optional<SyncLock> try_acquire(const std::string& dir);

  const std::string& path() const { return file_.path(); }

 private:
  LockFile file_;
};

}  // namespace korvane::ingest
