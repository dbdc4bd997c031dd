// The PreToolUse hook of the Bash tool: the "# raw" escape, the rewrite of build and script
// commands through `korvane run` (never of a command run in the background, whose output a run
// would hold back), the judge's verdict, and the session's memory of the last denied command
// (<data>/hook/<session>.last, a DenialMemory) that turns a repeated denial into a hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"
#include "types/result.h"

namespace korvane::hooks {

// Reads the hook input from standard input and prints a rewrite or deny object, or nothing.
Status run_bash_hook(const std::string& data_dir);

// The output for one parsed input (empty: nothing to print); `executable` empty skips the rewrite.
std::string bash_hook_output(const std::string& data_dir, const Json& input,
                             const std::string& executable);

// Every "# raw" removed, runs of spaces folded to one, the ends trimmed.
std::string without_raw(std::string_view text);

// The memory of the session's last denied command: <data>/hook/<sid>.last.
inline constexpr std::string_view kLastDeniedSuffix = ".last";

// True when the command was the last one denied in the session; otherwise records it.
bool repeated_denial(const std::string& data_dir, std::string_view session_id,
                     std::string_view command);

// The judge's reason, with a note when other segments could run on their own.
std::optional<std::string> verdict(const std::string& data_dir, std::string_view cwd,
                                   std::string_view command);

}  // namespace korvane::hooks
