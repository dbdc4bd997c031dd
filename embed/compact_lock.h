// `<data dir>/compact.lock`: at most one process compacts a model's segments at a time. Taking it
// never waits. The file holds "<pid>@<host>" (ingest/lock_file.h), written before the file
// appears. One whose process is gone from this host (a holder killed outright) is taken over at
// once, and so is an empty one (left by a crash between an exclusive create and the write of its
// owner); any other one older than 900 s (or dated in the future) is taken to be left by a holder
// that died elsewhere and taken over too. While held, the file's modification time is refreshed
// so that a long compaction is never judged stale.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "types/result.h"

namespace korvane::embed {

class CompactLock {
 public:
  static constexpr uint64_t kStaleSecs = 900;
  static constexpr std::chrono::seconds kRefreshEvery{60};

  // The lock when this process now holds it, nothing when another holds it; an error when the
  // lock file cannot be made for another reason (a folder that cannot be written), which no
  // waiting mends.
  static Result<std::optional<CompactLock>> acquire(const std::string& data_dir);
  // The same, with that error logged as a warning and read as "not taken".
  static std::optional<CompactLock> try_acquire(const std::string& data_dir);
  // The same with another refresh interval (for tests).
  static std::optional<CompactLock> try_acquire(const std::string& data_dir,
                                                std::chrono::milliseconds refresh_every);
  static Result<std::optional<CompactLock>> acquire(const std::string& data_dir,
                                                    std::chrono::milliseconds refresh_every);

  CompactLock(CompactLock&&) noexcept;
  CompactLock& operator=(CompactLock&&) noexcept;
  CompactLock(const CompactLock&) = delete;
  CompactLock& operator=(const CompactLock&) = delete;
  ~CompactLock();

  const std::string& path() const;
  // Stops refreshing and removes the file when it is still this holder's.
  void release();

 private:
  struct State;
  explicit CompactLock(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace korvane::embed
