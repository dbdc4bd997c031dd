// The background sync of the registered repositories other than the session's own: git
// repositories whose HEAD moved are re-indexed at HEAD, plain folders by content; what changed is
// embedded, and visible documents without vector rows are embedded once per server life. Runs
// under <data>/sync.lock, so that servers sharing a data directory take turns.
#pragma once

#include <optional>
#include <string>

#include "app/mcp/job_state.h"
#include "app/mcp/semantic_ops.h"

namespace korvane::mcp {

struct SyncRequest {
  std::string data_dir;
  std::optional<std::string> current;  // never synced here: its watcher keeps it fresh
  JobStatePtr jobs;
  // The live engine's open planes when the job started: the coverage repair shares their
  // unchanged segments instead of reading and checking the files again.
  semantic::OpenPlanes planes;
};

// The job's body; clears `sync_busy` before it releases the sync lock. Stops between
// repositories and steps once the session ends.
void run_sync_job(const SyncRequest& request);

}  // namespace korvane::mcp
