// `<shard folder>/merge.lock`: one merge of a folder at a time. A merge takes it before it looks at
// anything it will fold (after its set was opened, so it checks its inputs are still in place once
// it holds the lock) and keeps it until its record is gone (index/merge_record.h); a merge that
// finds it taken steps aside rather than wait, since the other one leaves the folder merged. Two
// merges at once would otherwise fold the same inputs into two compound shards, each naming its
// own after the same newest input.
//
// Like the publication lock it is an exclusive flock on a file that merges create when it is
// missing and never remove; it dies with its process, so a merge killed while holding it leaves
// nothing held, and every holder opens its own descriptor, so threads take turns as processes do.
// Order: taken before the publication lock (index/publication_lock.h), never while holding it.
#pragma once

#include <string>
#include <string_view>

#include "types/result.h"

namespace korvane::index {

inline constexpr std::string_view kMergeLockName = "merge.lock";

class MergeLock {
 public:
  MergeLock() = default;
  MergeLock(MergeLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  MergeLock& operator=(MergeLock&& o) noexcept;
  MergeLock(const MergeLock&) = delete;
  MergeLock& operator=(const MergeLock&) = delete;
  ~MergeLock() { release(); }

  // Takes the lock of the shard folder `dir` without waiting; nothing when this value holds it
  // already. Fails with a busy error (merging_elsewhere) when another merge holds it, or when its
  // file cannot be created or opened. Where the file system cannot lock files nothing is held and
  // the merge goes on as before.
  Status try_acquire(const std::string& dir);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Whether a merge's error says that another merge of the folder was at work, so that this one
// changed nothing and stepped aside.
bool merging_elsewhere(const Error& e);

}  // namespace korvane::index
