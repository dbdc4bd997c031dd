// `korvane hook install`: registers the four hooks (Bash and Read PreToolUse, PreCompact,
// SessionStart) in Claude Code's user settings, <claude dir>/settings.json: adds the missing
// entries, updates the command line of those present, and leaves everything else in place.
#pragma once

#include <string>
#include <string_view>

#include "types/result.h"

namespace korvane::hooks {

// Prints what it does ("added", "->" updates, "already installed"); with `print_only` writes
// nothing. Errors name the settings file; a file it cannot read as the expected JSON shape is left
// untouched. A non-empty `data_dir` is named in every command line written (`--data-dir DIR`),
// so that the hooks use the data folder the installer was given.
Status install(const std::string& claude_dir, const std::string& executable, bool print_only,
               std::string_view data_dir = "");

}  // namespace korvane::hooks
