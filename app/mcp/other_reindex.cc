/*
 * Tells whether another process holds the re-index lock of a repository, and waits a bounded time
 * for it to end. reindex_running reads the lock file's age and holder on every call, and
 * wait_for_other_reindex polls it at ingest::RepoLock::kPoll until it clears or the deadline
 * passes.
 */
#include "app/mcp/other_reindex.h"

#include <thread>

#include "ingest/lock_file.h"
#include "ingest/repo_state.h"

namespace korvane::mcp {

bool reindex_running(const std::string& data_dir, std::string_view repo) {
  // A name that fails validation is never made into a lock path, and counts as not running.
  if (!ingest::validate_repo_name(repo).ok()) return false;
  const std::string path = data_dir + "/repos/" + std::string(repo) + ".lock";
  // A file whose metadata cannot be read (none there) counts as stale.
  if (ingest::LockFile::is_stale(path, ingest::RepoLock::kStaleSecs)) return false;
  // The lock counts as held unless dead_holder reports a holder that has gone.
  return !ingest::LockFile::dead_holder(path).has_value();
}

OtherReindex wait_for_other_reindex(const std::string& data_dir, std::string_view repo,
                                    std::chrono::milliseconds wait) {
  // Returns kNone at once, without sleeping; kEnded always follows at least one poll, and a zero
  // wait on a held lock gives kRunning straight away.
  if (!reindex_running(data_dir, repo)) return OtherReindex::kNone;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(ingest::RepoLock::kPoll);
    if (!reindex_running(data_dir, repo)) return OtherReindex::kEnded;
  }
  return OtherReindex::kRunning;
}

}  // namespace korvane::mcp
