/*
 * Takes and gives back an exclusive flock on the data folder's planes.lock, polling without
 * blocking until a deadline, and keeps a process-wide list of the threads holding one so that a
 * thread asking again fails at once instead of waiting on itself. acquire records the taker's id
 * after the flock succeeds; release closes the descriptor and removes that id. Moves hand the
 * descriptor over by setting the source's to -1, so only one object releases a given lock.
 */
#include "embed/plane_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"

namespace korvane::embed {
namespace {

// The threads that took a lock still held. A second flock on another descriptor of the same
// file would wait for the first one to go, which never happens while its taker waits.
std::mutex holders_mu;
std::vector<std::thread::id> holders;

bool held_by_this_thread() {
  std::lock_guard g(holders_mu);
  return std::find(holders.begin(), holders.end(), std::this_thread::get_id()) != holders.end();
}

}  // namespace

std::string PlaneLock::path_in(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "planes.lock").string();
}

Result<PlaneLock> PlaneLock::acquire(const std::string& data_dir, std::chrono::milliseconds wait) {
  if (held_by_this_thread()) {
    return Error("semantic planes lock taken twice by one thread", ErrorKind::kOther);
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::string path = path_in(data_dir);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + wait;
  bool told = false;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int e = errno;
    // An interrupted call is retried at once and does not count toward the back-off.
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Error::from_errno("lock " + path, e);
    }
    auto now = std::chrono::steady_clock::now();
    if (!told && now - start >= kNoticeAfter) {
      // A run that only waits would otherwise look hung.
      log::warn("korvane_embed::pipeline",
                "waiting for another process to finish writing the semantic planes",
                {{"path", path}});
      told = true;
    }
    // The deadline check comes after the notice, so a wait longer than kNoticeAfter logs its
    // warning even when it then times out.
    if (now >= deadline) {
      ::close(fd);
      return Error("semantic planes busy; retry", ErrorKind::kBusy);
    }
    // Pauses double from 5 ms to a cap of 100 ms (5, 10, 20, 40, 80, 100, 100, ...), and each
    // sleep is cut to the time left, so the last one ends at the deadline.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  {
    std::lock_guard g(holders_mu);
    holders.push_back(std::this_thread::get_id());
  }
  return PlaneLock(fd, std::this_thread::get_id());
}

PlaneLock::PlaneLock(PlaneLock&& o) noexcept : fd_(o.fd_), taker_(o.taker_) { o.fd_ = -1; }

PlaneLock& PlaneLock::operator=(PlaneLock&& o) noexcept {
  if (this != &o) {
    // Releases the lock this object already holds first, so taking over another lock does not leak
    // a descriptor or a holders entry.
    release();
    fd_ = o.fd_;
    taker_ = o.taker_;
    o.fd_ = -1;
  }
  return *this;
}

PlaneLock::~PlaneLock() { release(); }

void PlaneLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the flock
  fd_ = -1;
  std::lock_guard g(holders_mu);
  // Erases one entry for taker_, matching the single push in acquire; going by taker_ instead of
  // the current thread lets another thread release the lock.
  auto it = std::find(holders.begin(), holders.end(), taker_);
  if (it != holders.end()) holders.erase(it);
}

}  // namespace korvane::embed
