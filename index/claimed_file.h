// A temporary file that its writer claims for as long as it lives: the writer holds it open with
// an exclusive flock from the moment it takes the name until the file is renamed into place or
// removed. The lock tells a sweep of leftovers (remove_unclaimed) a live writer's file, however
// long the writer takes, from one that a dead writer left (its lock died with its process), which
// can go at once. No writer truncates or writes a file of the name it wants that is there already:
// it may be another live writer's. Both sides check that the name still refers to the file they
// locked, so a sweep that removed a file a moment before a writer locked it makes the writer create
// it anew, and a sweep never removes a file created in place of the one it locked.
#pragma once

#include <string>

#include "types/result.h"

namespace korvane::index {

class ClaimedFile {
 public:
  ClaimedFile() = default;
  // Creates `path` exclusively (mode 0666 before the umask), opened for reading and writing, and
  // locks it. A file that has the name already is never opened for writing: while another writer
  // claims it this one waits for it to be renamed or removed, and one that nobody claims (its
  // writer died) is removed; then the name is created anew. On a file system that cannot lock
  // files the file is held open without the lock, and a file of the name fails the create
  // unless it is an hour old.
  static Result<ClaimedFile> create(const std::string& path);

  ClaimedFile(ClaimedFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  ClaimedFile& operator=(ClaimedFile&& o) noexcept;
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;
  ~ClaimedFile() { release(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

  // Removes the file (still claimed while its name goes) and releases it.
  void remove();
  // Releases the claim (closes the file), leaving the file where it is: once it has another name.
  void release();

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes `path` unless a live writer claims it: when its lock can be had at once and the name
// still refers to the file locked (held across the unlink). A file that cannot be locked (the file
// system cannot lock files) goes only once it is older than `unlockable_age_secs`. Returns whether
// it was removed.
bool remove_unclaimed(const std::string& path, uint64_t unlockable_age_secs);

}  // namespace korvane::index
