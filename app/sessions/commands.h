// The `sessions`, `run` and `usage` commands.
#pragma once

#include <string>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::sessions {

// Runs the command through the shell; a non-zero exit code ends the process with that code
// clamped to 1..255 after the output is flushed.
Status run_run(const app::RunCmd& cmd, const std::string& data_dir);
Status run_usage(const app::UsageCmd& cmd, const std::string& data_dir);
// Imports Claude Code transcripts, prunes old run logs and indexes the sessions folder.
Status run_sessions(const app::SessionsCmd& cmd, const std::string& data_dir);

}  // namespace korvane::sessions
