#include "index/claimed_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace korvane::index {
namespace {

// Times a writer creates its file again after a sweep removed the name before the lock was its.
constexpr int kCreateAttempts = 16;
// Age after which a file of the wanted name that cannot be locked is taken for a leftover.
constexpr uint64_t kUnlockableAgeSecs = 3600;

int lock(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Whether `path` names the file open as `fd`.
bool names_file(const std::string& path, int fd) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A file that has `path` already, found by a writer that wants the name: waited for while another
// writer claims it, and removed once no writer does (its writer is gone). It is opened only to
// lock it, read-only: nothing of it is changed while it may be someone's. Whether the name may be
// tried again: false when the file stays and nothing tells whether it is a live writer's (a file
// system that cannot lock files, and a file younger than `unlockable_age_secs`).
bool wait_for_name(const std::string& path, uint64_t unlockable_age_secs) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;  // gone meanwhile
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A sweep holds the lock only while it removes the file; a writer until its rename or removal.
  if (lock(fd, LOCK_EX) != 0) {
    const std::time_t now = std::time(nullptr);
    const bool old = now > st.st_mtime && uint64_t(now - st.st_mtime) > unlockable_age_secs;
    return old && ::unlink(path.c_str()) == 0;
  }
  // Renamed or removed by its holder, or a new file in its place: try the name again. Still the
  // file locked: nobody claims it, and it goes while the lock is ours.
  if (names_file(path, fd)) ::unlink(path.c_str());
  return true;
}

}  // namespace

Result<ClaimedFile> ClaimedFile::create(const std::string& path) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    ClaimedFile f;
    // Created exclusively: a file of this name that is there already may be another writer's,
    // and is never opened for writing (a truncation would empty what that writer wrote).
    f.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd_ < 0) {
      const int e = errno;
      if (e == EEXIST && wait_for_name(path, kUnlockableAgeSecs)) continue;
      return Error::from_errno("creating " + path, e);
    }
    f.path_ = path;
    // A sweep, or a writer that found the file and took it for a leftover, holds the lock only
    // while it removes the file: waiting for it is short.
    if (lock(f.fd_, LOCK_EX) != 0) return f;  // the file system cannot lock files
    if (names_file(path, f.fd_)) return f;
    // Removed between its creation and the lock: create it again.
    ::close(f.fd_);
    f.fd_ = -1;
    f.path_.clear();
  }
  return Error("creating " + path + ": removed by a sweep of leftovers at every attempt",
               ErrorKind::kIo, ENOENT);
}

ClaimedFile& ClaimedFile::operator=(ClaimedFile&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void ClaimedFile::remove() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  release();
}

void ClaimedFile::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the lock
  fd_ = -1;
}

bool remove_unclaimed(const std::string& path, uint64_t unlockable_age_secs) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int err = lock(fd, LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) return false;  // a live writer's
  if (err != 0) {
    // Nothing tells a live writer here: only age does.
    const std::time_t now = std::time(nullptr);
    const bool old = now > st.st_mtime && uint64_t(now - st.st_mtime) > unlockable_age_secs;
    return old && ::unlink(path.c_str()) == 0;
  }
  // The lock is ours until the descriptor closes. The name may have gone to a new file meanwhile
  // (another sweep removed this one, a writer created its own): that one is not ours to judge.
  // No lease is taken to learn whether a process has the file open for writing: a writer that
  // opens a leased file breaks the lease, and the signal that tells the holder so (SIGIO) ends a
  // process that does not handle it.
  if (!names_file(path, fd)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace korvane::index
