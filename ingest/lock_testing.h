// Test helper for lock and leftover takeovers: the id of a process of this host that is gone.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "ingest/lock_file.h"

namespace korvane::ingest::testing {

// The id of a process that has exited and been reaped.
inline pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A lock that a test holds and lets go of (reset()) as it pleases: nothing when not taken.
inline std::optional<RepoLock> held_lock(Result<RepoLock> lock) {
  if (!lock.ok()) return std::nullopt;
  return std::move(*lock);
}

}  // namespace korvane::ingest::testing
