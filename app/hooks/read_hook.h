// The PreToolUse hook of the Read tool: a read of a file whose contents the index holds is denied
// with the index call that gives the same lines, numbered and freshly re-indexed (read_span for a
// line or range, file_outline for a whole file). Everything else is let through, and so is every
// file the session was turned away from when it is asked for again (the session's DenialMemory,
// <data>/hook/<session>.read), since Claude Code edits or writes an existing file only after
// reading it: each file is turned away at most once a session. A read that the hook cannot
// remember turning away (its memory cannot be written) is not turned away.
#pragma once

#include <string>
#include <string_view>

#include "types/json.h"
#include "types/result.h"

namespace korvane::hooks {

Status run_read_hook(const std::string& data_dir);

// What every denial adds: how to get the file itself.
inline constexpr std::string_view kRepeatNote =
    ". To edit or write this file, Read it again: a repeated Read of the same file goes ahead.";

// The memory of the session's denied reads, <data>/hook/<sid>.read: one hash of repository and
// path a line, the last kReadMemoryCapacity kept.
inline constexpr std::string_view kDeniedReadsSuffix = ".read";

// The output for one parsed input; empty when the read goes ahead.
std::string read_hook_output(const std::string& data_dir, const Json& input);

}  // namespace korvane::hooks
