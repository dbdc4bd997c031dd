#include "ingest/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/file_util.h"
#include "core/log.h"
#include "ingest/repo_state.h"

namespace korvane::ingest {

LockFile::LockFile(LockFile&& o) noexcept
    : path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_), mtime_(o.mtime_) {
  o.path_.clear();
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    mtime_ = o.mtime_;
    o.path_.clear();
  }
  return *this;
}

LockFile::Outcome LockFile::create(const std::string& path, LockFile* out) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? Outcome::kExists : Outcome::kFailed;
  std::string pid = std::to_string(::getpid());
  ssize_t n = ::write(fd, pid.data(), pid.size());
  (void)n;  // the content is informative only; nothing reads it back
  struct stat st {};
  bool have_stat = ::fstat(fd, &st) == 0;
  ::close(fd);
  out->release();
  out->path_ = path;
  if (have_stat) {
    out->dev_ = st.st_dev;
    out->ino_ = st.st_ino;
    out->mtime_ = st.st_mtim;
  }
  return Outcome::kCreated;
}

bool LockFile::is_stale(const std::string& path, uint64_t limit_secs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec& m = st.st_mtim;
  if (m.tv_sec > now.tv_sec || (m.tv_sec == now.tv_sec && m.tv_nsec > now.tv_nsec)) return true;
  // Whole seconds of age.
  int64_t age = int64_t(now.tv_sec) - int64_t(m.tv_sec);
  if (now.tv_nsec < m.tv_nsec) --age;
  return uint64_t(age) > limit_secs;
}

void LockFile::release() {
  if (path_.empty()) return;
  struct stat st {};
  // Another process may have judged this lock stale and created its own file under the same
  // name; that file is not ours to remove.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
      st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

std::optional<RepoLock> RepoLock::acquire(const std::string& root, std::string_view name,
                                          std::chrono::milliseconds timeout) {
  if (auto st = validate_repo_name(name); !st.ok()) {
    log::warn("korvane_ingest", "refusing a repo lock for an invalid name",
              {{"error", st.error().to_string()}});
    return std::nullopt;
  }
  std::string dir = root + "/repos";
  (void)create_private_dir(dir);  // a failure shows in the create below
  std::string path = dir + "/" + std::string(name) + ".lock";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool took_over_last = false;
  for (;;) {
    RepoLock lock;
    LockFile::Outcome outcome = LockFile::create(path, &lock.file_);
    if (outcome == LockFile::Outcome::kCreated) return lock;
    // Any failure other than an existing file (an unwritable or missing folder) is polled like a
    // busy lock, so that the deadline ends the wait.
    bool stale = outcome == LockFile::Outcome::kExists && LockFile::is_stale(path, kStaleSecs);
    if (stale) {
      log::warn("korvane_ingest", "taking over a stale repo lock", {{"path", path}});
      ::unlink(path.c_str());
      // The first takeover retries at once; a file that keeps turning up stale (its metadata
      // cannot be read, say) is then retried at the polling pace until the deadline.
      if (!took_over_last) {
        took_over_last = true;
        continue;
      }
    } else {
      took_over_last = false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<SyncLock> SyncLock::try_acquire(const std::string& dir) {
  std::string path = dir + "/sync.lock";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SyncLock lock;
    LockFile::Outcome outcome = LockFile::create(path, &lock.file_);
    if (outcome == LockFile::Outcome::kCreated) return lock;
    if (outcome == LockFile::Outcome::kFailed) return std::nullopt;
    if (!LockFile::is_stale(path, kStaleSecs)) return std::nullopt;
    log::warn("korvane_ingest", "taking over a stale sync lock", {{"path", path}});
    ::unlink(path.c_str());
  }
  return std::nullopt;
}

}  // namespace korvane::ingest
