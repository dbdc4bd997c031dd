// The PreToolUse hook of the Read tool: a read of a file whose contents the index holds is denied
// with the index call that gives the same lines, numbered and freshly re-indexed (read_span for a
// line or range, file_outline for a whole file). Everything else is let through, and so is the
// file of the session's last denied read when it is asked for again (<data>/hook/<session>.read),
// since Claude Code edits or writes an existing file only after reading it.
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

// <data>/hook/<sid>.read: the session's last denied read (a hash of its repository and path).
std::string last_denied_read_path(const std::string& data_dir, std::string_view session_id);

// The output for one parsed input; empty when the read goes ahead.
std::string read_hook_output(const std::string& data_dir, const Json& input);

}  // namespace korvane::hooks
