// The PreToolUse hook of the Read tool: a read of a file whose contents the index holds is denied
// with the index call that gives the same lines, numbered and freshly re-indexed (read_span for a
// line or range, file_outline for a whole file). Everything else is let through.
#pragma once

#include <string>

#include "types/json.h"
#include "types/result.h"

namespace korvane::hooks {

Status run_read_hook(const std::string& data_dir);

// The output for one parsed input; empty when the read goes ahead.
std::string read_hook_output(const std::string& data_dir, const Json& input);

}  // namespace korvane::hooks
