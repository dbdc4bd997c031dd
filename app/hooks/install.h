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
// so that the hooks use the data folder the installer was given. An executable or data folder
// whose path is not valid UTF-8 is refused before anything is read or written: JSON text holds
// only UTF-8, so the command lines would name another path.
Status install(const std::string& claude_dir, const std::string& executable, bool print_only,
               std::string_view data_dir = "");

// Ok when `path`, which a command line kept in Claude Code's JSON configuration is to name, is
// valid UTF-8; otherwise the error "<what> <path> is not valid UTF-8 (...): <mend>", with the
// path's invalid bytes shown as \xNN.
Status require_utf8_path(std::string_view what, std::string_view path, std::string_view mend);

}  // namespace korvane::hooks
