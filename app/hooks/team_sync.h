// The team-sync hook: a bash script in Claude Code's hooks folder that, before every tool call of
// the index's MCP server, sends the repository's uncommitted work to a shared korvane server, and
// the settings entry that enables it.
#pragma once

#include <string>
#include <string_view>

#include "types/result.h"

namespace korvane::hooks {

// The script, <claude dir>/hooks/korvane-team-sync.sh.
std::string_view team_sync_script();

// The ten-line settings fragment running `hook_command` (JSON-escaped inside).
std::string team_sync_fragment(std::string_view hook_command);

// Writes the script (0755, through a temporary file) unless it is up to date, and prints the
// settings entry; with `print_only` only describes it.
Status install_team_sync_hook(bool print_only);

}  // namespace korvane::hooks
