// Test helper for lock and leftover takeovers: the id of a process of this host that is gone.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::ingest::testing {

// The id of a process that has exited and been reaped.
inline pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace korvane::ingest::testing
