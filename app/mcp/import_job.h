// The import of the agent's own output into the index: run logs past their retention are
// removed, the "runs" folder is (registered and) re-indexed, new or changed Claude Code
// transcripts are rendered into the "sessions" folder, which is re-indexed, and what changed in
// both is embedded.
#pragma once

#include <optional>
#include <string>

#include "app/mcp/job_state.h"

namespace korvane::mcp {

struct ImportRequest {
  std::string data_dir;
  std::string claude_dir;
  std::optional<std::string> project;  // the working directory's project folder name
  JobStatePtr jobs;
};

// The job's body; clears `import_busy` as its last step. Stops between steps once the session
// ends.
void run_import_job(const ImportRequest& request);

}  // namespace korvane::mcp
