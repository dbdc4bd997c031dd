// The `hook` command: the three hooks Claude Code runs (which fail open: an error is logged at
// debug level and the tool call goes ahead) and the installer.
#pragma once

#include <string>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::hooks {

Status run_hook(const app::HookCmd& cmd, const std::string& data_dir);

}  // namespace korvane::hooks
