/*
 * Takes and drops the folder's merge lock as an exclusive, non-blocking flock on a descriptor kept
 * in fd_, so the lock lasts while that descriptor stays open in this value. try_acquire opens or
 * creates the file and tries the lock once, retrying only on signal interruption; release and the
 * destructor close it, and a move hands the descriptor over.
 */
#include "index/merge_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace korvane::index {
namespace {

constexpr std::string_view kTarget = "korvane_index::set";

std::string in_dir(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

MergeLock& MergeLock::operator=(MergeLock&& o) noexcept {
  if (this != &o) {
    // Drops a lock this value already holds, so taking o's descriptor does not leak it.
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Status MergeLock::try_acquire(const std::string& dir) {
  if (held()) return ok_status();
  const std::string path = in_dir(dir, kMergeLockName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("opening the merge lock " + path, errno);
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fd_ = fd;
    return ok_status();
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK)
    return Error("another process is merging the shards of " + dir, ErrorKind::kBusy, EWOULDBLOCK);
  // Any failure other than EWOULDBLOCK leaves fd_ at -1 and still reports success, so the merge
  // runs unlocked.
  log::warn(kTarget, "cannot lock the folder for a merge; going on without the lock",
            {{"path", path}, {"error", std::strerror(err)}});
  return ok_status();
}

void MergeLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the flock
  fd_ = -1;
}

bool merging_elsewhere(const Error& e) {
  return e.kind() == ErrorKind::kBusy && e.sys_errno() == EWOULDBLOCK;
}

}  // namespace korvane::index
