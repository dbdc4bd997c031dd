/*
 * Dispatches the `hook` subcommand by name. The bash, read and session-start hooks turn any error
 * into success after a debug log, so their failure does not block the tool call. Install and an
 * unknown name return real errors.
 */
#include "app/hooks/commands.h"

#include "app/hooks/bash_hook.h"
#include "app/hooks/install.h"
#include "app/hooks/protocol.h"
#include "app/hooks/read_hook.h"
#include "app/hooks/rewrite.h"
#include "app/hooks/session_start.h"
#include "app/sessions/claude_dirs.h"
#include "core/log.h"

namespace korvane::hooks {

namespace {

// Logs only a failed status and returns ok in every case.
Status fail_open(Status s, std::string_view message) {
  if (!s.ok()) log::debug("korvane", message, {{"error", s.error().to_string()}});
  return ok_status();
}

}  // namespace

Status run_hook(const app::HookCmd& cmd, const std::string& data_dir) {
  const std::string& which = cmd.which;
  if (which == "bash") return fail_open(run_bash_hook(data_dir), "hook bash: allowing");
  if (which == "read") return fail_open(run_read_hook(data_dir), "hook read: allowing");
  // An explicit --claude-dir wins over the default one; only session-start and install use it.
  std::optional<std::string> claude =
      cmd.claude_dir ? cmd.claude_dir : sessions::default_claude_dir();
  if (which == "session-start") {
    // With no config folder, session-start has nothing to add and prints nothing.
    if (!claude) return ok_status();
    return fail_open(run_session_start_hook(*claude), "hook session-start: no context");
  }
  if (which == "install") {
    if (!claude) return Error("cannot locate the Claude config dir; pass --claude-dir");
    Result<std::string> exe = current_executable();
    if (!exe.ok()) return std::move(exe).error().context("locating the korvane binary");
    // Claude Code starts the hooks without this process's --data-dir or KORVANE_DATA_DIR: a data
    // folder other than the default is written into their command lines.
    return install(*claude, *exe, cmd.print_only, carried_data_dir(data_dir, env_without_data_dir));
  }
  return Error("unknown hook '" + which + "' (expected: bash, read, session-start or install)");
}

}  // namespace korvane::hooks
