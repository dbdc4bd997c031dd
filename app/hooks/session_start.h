// The SessionStart hook: at start-up or after a clear, a short note on this project's previous
// session with a pointer to the recall tool; after a compaction, the files changed and commits
// made so far. Built from Claude Code's own transcripts; redacted before it is printed.
#pragma once

#include <string>

#include "types/json.h"
#include "types/result.h"

namespace korvane::hooks {

Status run_session_start_hook(const std::string& claude_dir);

// The context note for one parsed input and working directory (the process's), or nothing.
std::optional<std::string> session_start_context(const std::string& claude_dir, const Json& input,
                                                 const std::string& process_cwd);

}  // namespace korvane::hooks
