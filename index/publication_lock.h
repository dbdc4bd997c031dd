// `<shard folder>/publication.lock`: the publications of one shard folder take turns. A
// publication is the write by which a shard takes its place in the folder's order, with every
// write that has to come with it before another shard may take a place:
// - a re-index holds the lock from the moment its new shard draws its place (its `created` and the
//   ULID of its name) through its record of pending deletions, the shard's rename and every one of
//   its tombstones (ingest/content_delta.h, RunDeletions);
// - a merge holds it from its last check of its inputs (their tombstones and the folder's records
//   read again) through the compound shard's rename until its last input is removed, not while it
//   builds the compound file (index/merge.cc);
// - any other writer holds it while its shard draws its place and takes its name.
// So a merge either publishes before a run draws its place, and the run's shard sorts before the
// compound shard and deletes in it, or after the run's last tombstone (or its death), and reads
// the run's tombstones and record; and a shard drawn under the lock sorts before every shard in
// place (newest_place). Readers never take it and never wait for it.
//
// The lock is an exclusive flock on the file, which writers create when it is missing and never
// remove (a file removed and created again would let two writers lock two files). A flock dies
// with its process, so a writer killed while holding it leaves nothing held. Every holder opens
// its own descriptor, so threads of one process take turns as processes do. Order: taken before
// the folder's lock (index/folder_lock.h) and any shard's lock, never while holding one of them;
// a merge takes it while holding the folder's merge lock (index/merge_lock.h), taken first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "types/result.h"

namespace korvane::index {

inline constexpr std::string_view kPublicationLockName = "publication.lock";

class PublicationLock {
 public:
  PublicationLock() = default;
  PublicationLock(PublicationLock&& o) noexcept;
  PublicationLock& operator=(PublicationLock&& o) noexcept;
  PublicationLock(const PublicationLock&) = delete;
  PublicationLock& operator=(const PublicationLock&) = delete;
  ~PublicationLock() { release(); }

  // Waits for the lock of the shard folder `dir`, creating its file when missing; nothing when
  // this value holds it already. Fails when the file cannot be created or opened, or when this
  // thread holds the folder's lock through another value (waiting would never end). Where the
  // file system cannot lock files nothing is held and the writes go on as before.
  Status acquire(const std::string& dir);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;
  std::thread::id taker_;  // the thread that took it
};

// A place in a folder's order: the header's `created` and the ULID of the file name.
struct ShardPlace {
  uint64_t created = 0;
  std::string ulid;
};

// The place of a shard that takes its name in `dir` now, its `created` being `created` so far:
// before every shard of the folder in the order readers sort them (created descending, then
// name descending). `created` stays unless a shard of the folder has a later one; the ULID is a
// new one, or, beside a shard of the same `created` whose name sorts after it (the same
// millisecond, or a compound shard named after its newest input), the second one after that
// shard's, leaving the first for a compound shard of that shard. For a writer holding the
// folder's PublicationLock: no other shard takes a place meanwhile.
Result<ShardPlace> newest_place(const std::string& dir, uint64_t created);

namespace testing {
// Runs `hook` with the folder whenever PublicationLock::acquire finds the lock taken and is about
// to wait for it, on the waiting thread; an empty function removes it.
void set_publication_wait_hook(std::function<void(const std::string& dir)> hook);
}  // namespace testing

}  // namespace korvane::index
