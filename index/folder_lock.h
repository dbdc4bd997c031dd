// A flock on a shard folder itself, so that a merge's publication reads as one step: a merge
// holds it exclusively from just before its compound shard takes its name until the last input
// is removed, and a reader holds it shared while it lists the folder and opens the shards. A
// reader thus finds either the inputs or the compound shard, never both (which would count every
// merged document twice), and a merge whose inputs another merge removed finds them gone before
// it publishes anything. The lock is advisory and best effort: where a folder cannot be locked
// (a file system without flock on folders) nothing is held and both sides go on as before.
#pragma once

#include <string>

namespace korvane::index {

class FolderLock {
 public:
  enum class Mode { kShared, kExclusive };

  FolderLock() = default;
  // Waits for the lock on `dir`; holds nothing when the folder cannot be opened or locked.
  FolderLock(const std::string& dir, Mode mode);
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace korvane::index
