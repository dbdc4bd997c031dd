#include "ingest/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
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

LockFile::Outcome LockFile::create(const std::string& path, LockFile* out, int* failure) {
  return create(path, out, owner_text(), failure);
}

Error LockFile::creation_error(const std::string& path, int failure) {
  return Error::from_errno("creating lock file " + path, failure);
}

namespace {

std::atomic<int> g_fail_creates{0};

// A name beside `path` that no other process or thread of this one uses at the same moment.
std::string fresh_temp_name(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// Whether link(2) failed because the file system has no hard links, rather than over the name.
bool links_unsupported(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

void LockFile::fail_creates_for_testing(int failure) { g_fail_creates = failure; }

LockFile::Outcome LockFile::create(const std::string& path, LockFile* out, std::string_view owner,
                                   int* failure) {
  auto failed = [&](int err) {
    if (failure != nullptr) *failure = err;
    return err == EEXIST ? Outcome::kExists : Outcome::kFailed;
  };
  if (const int injected = g_fail_creates.load(); injected != 0) return failed(injected);
  // The owner is written under a temporary name first and the file linked into place whole, so
  // that no process ever finds the lock file without its owner (a crash between an exclusive
  // create and the write would leave one that only its age could clear). link(2) fails when the
  // name exists, which makes it the exclusive create. The temporary name is this process's own:
  // any failure to create it (even EEXIST, a leftover of an earlier process of the same id) says
  // nothing about the lock, and is a failure.
  const std::string temp = fresh_temp_name(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (failure != nullptr) *failure = err;
    return Outcome::kFailed;
  }
  ssize_t n = ::write(fd, owner.data(), owner.size());
  (void)n;  // a lock without its owner is judged by its age alone
  struct stat st {};
  bool have_stat = ::fstat(fd, &st) == 0;
  ::close(fd);
  int linked = ::link(temp.c_str(), path.c_str());
  int link_err = linked == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (linked != 0 && links_unsupported(link_err)) {
    // Without hard links the file is created exclusively and written in place.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return failed(errno);
    n = ::write(fd, owner.data(), owner.size());
    have_stat = ::fstat(fd, &st) == 0;
    ::close(fd);
  } else if (linked != 0) {
    return failed(link_err);
  }
  out->release();
  out->path_ = path;
  if (have_stat) {
    out->dev_ = st.st_dev;
    out->ino_ = st.st_ino;
    out->mtime_ = st.st_mtim;
  }
  return Outcome::kCreated;
}

std::string LockFile::owner_text() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::to_string(::getpid()) + "@" + host;
}

std::optional<pid_t> LockFile::dead_holder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;  // still being written, or unreadable: the age rule decides
  std::string_view text(buf, size_t(n));
  size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at > 10) return std::nullopt;
  int64_t pid = 0;
  for (char c : text.substr(0, at)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 1 || pid > INT32_MAX) return std::nullopt;
  std::string mine = owner_text();
  if (text.substr(at) != std::string_view(mine).substr(mine.find('@'))) return std::nullopt;
  if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) return std::nullopt;
  return pid_t(pid);
}

void LockFile::remove_left_behind(const std::string& path, const struct stat& judged) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return;
  if (now.st_dev != judged.st_dev || now.st_ino != judged.st_ino) return;
  ::unlink(path.c_str());
}

bool LockFile::is_stale(const std::string& path, uint64_t limit_secs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return is_stale(st, limit_secs);
}

bool LockFile::is_stale(const struct stat& st, uint64_t limit_secs) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec& m = st.st_mtim;
  if (m.tv_sec > now.tv_sec || (m.tv_sec == now.tv_sec && m.tv_nsec > now.tv_nsec)) return true;
  // Whole seconds of age.
  int64_t age = int64_t(now.tv_sec) - int64_t(m.tv_sec);
  if (now.tv_nsec < m.tv_nsec) --age;
  return uint64_t(age) > limit_secs;
}

bool LockFile::refresh() {
  if (path_.empty()) return false;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool mine = ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  if (mine && ::futimens(fd, nullptr) == 0 && ::fstat(fd, &st) == 0) mtime_ = st.st_mtim;
  ::close(fd);
  return mine;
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

Result<RepoLock> RepoLock::acquire(const std::string& root, std::string_view name,
                                   std::chrono::milliseconds timeout) {
  if (auto st = validate_repo_name(name); !st.ok())
    return std::move(st).error().context("refusing a repo lock");
  std::string dir = root + "/repos";
  (void)create_private_dir(dir);  // a failure shows in the create below
  std::string path = dir + "/" + std::string(name) + ".lock";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool took_over_last = false;
  for (;;) {
    RepoLock lock;
    int failure = 0;
    LockFile::Outcome outcome = LockFile::create(path, &lock.file_, &failure);
    if (outcome == LockFile::Outcome::kCreated) return lock;
    // Only an existing file is a lock someone holds; waiting mends no other failure.
    if (outcome == LockFile::Outcome::kFailed) return LockFile::creation_error(path, failure);
    struct stat judged {};
    bool found = ::lstat(path.c_str(), &judged) == 0;
    std::optional<pid_t> dead = found ? LockFile::dead_holder(path) : std::nullopt;
    // A lock that vanished since the create was let go by its holder: it is tried again, never
    // removed by name, which could take away the lock another holder has just created.
    if (!found) {
      if (!took_over_last) {
        took_over_last = true;
        continue;
      }
    } else if (dead || LockFile::is_stale(judged, kStaleSecs)) {
      if (dead) {
        log::warn("korvane_ingest", "taking over the repo lock of a process that is gone",
                  {{"path", path}, {"pid", int64_t(*dead)}});
      } else {
        log::warn("korvane_ingest", "taking over a stale repo lock", {{"path", path}});
      }
      LockFile::remove_left_behind(path, judged);
      // The first takeover retries at once; a file that keeps turning up stale (its metadata
      // cannot be read, say) is then retried at the polling pace until the deadline.
      if (!took_over_last) {
        took_over_last = true;
        continue;
      }
    } else {
      took_over_last = false;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Error("the lock " + path + " is held by another process", ErrorKind::kBusy);
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<SyncLock> SyncLock::try_acquire(const std::string& dir) {
  std::string path = dir + "/sync.lock";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SyncLock lock;
    int failure = 0;
    LockFile::Outcome outcome = LockFile::create(path, &lock.file_, &failure);
    if (outcome == LockFile::Outcome::kCreated) return lock;
    if (outcome == LockFile::Outcome::kFailed) {
      log::warn("korvane_ingest", "cannot take the sync lock",
                {{"error", LockFile::creation_error(path, failure).to_string()}});
      return std::nullopt;
    }
    struct stat judged {};
    // A lock that vanished since the create was let go: tried again, never removed by name.
    if (::lstat(path.c_str(), &judged) != 0) continue;
    std::optional<pid_t> dead = LockFile::dead_holder(path);
    if (!dead && !LockFile::is_stale(judged, kStaleSecs)) return std::nullopt;
    if (dead) {
      log::warn("korvane_ingest", "taking over the sync lock of a process that is gone",
                {{"path", path}, {"pid", int64_t(*dead)}});
    } else {
      log::warn("korvane_ingest", "taking over a stale sync lock", {{"path", path}});
    }
    LockFile::remove_left_behind(path, judged);
  }
  return std::nullopt;
}

}  // namespace korvane::ingest
