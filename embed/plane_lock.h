// `<data dir>/planes.lock`: one writer of a data folder's semantic planes at a time. Every
// operation that writes segments or side files of `vec/` and `bm25/` (incremental embedding, a
// full rebuild, compaction, clearing a model) holds it for its whole run, so a side file's
// read-merge-rename, a compaction's tombstone forwarding and a rebuild's removal of old segments
// never interleave with another writer. The lock is an exclusive flock on the file (released by
// the kernel when the holder dies); the file itself stays in place, since deleting a flock file
// lets two processes lock different inodes. Readers never take it.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "types/result.h"

namespace korvane::embed {

class PlaneLock {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait = std::chrono::minutes(10);
  // How long a wait goes on before it is announced on standard error.
  static constexpr std::chrono::milliseconds kNoticeAfter = std::chrono::seconds(1);

  // Waits up to `wait` for the lock, then fails with "semantic planes busy; retry" (kind kBusy).
  // A wait longer than kNoticeAfter logs one warning naming the lock file.
  // Creates the data folder and the lock file when missing. Taking the lock on a thread that
  // already holds it fails at once (the operations never nest; waiting would only time out).
  static Result<PlaneLock> acquire(const std::string& data_dir,
                                   std::chrono::milliseconds wait = kDefaultWait);

  PlaneLock(PlaneLock&& o) noexcept;
  PlaneLock& operator=(PlaneLock&& o) noexcept;
  PlaneLock(const PlaneLock&) = delete;
  PlaneLock& operator=(const PlaneLock&) = delete;
  ~PlaneLock();

  bool held() const { return fd_ >= 0; }
  void release();

  // "<data dir>/planes.lock".
  static std::string path_in(const std::string& data_dir);

 private:
  PlaneLock(int fd, std::thread::id taker) : fd_(fd), taker_(taker) {}
  int fd_ = -1;
  std::thread::id taker_;
};

}  // namespace korvane::embed
