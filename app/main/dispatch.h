// The body of every invocation once the command line has been parsed: resolve the data
// directory, run the one command, return its outcome.
#pragma once

#include <string>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::app {

Status run(Cli cli);

// Runs one command against an already resolved data directory.
Status run_command(const Commands& command, const std::string& data_dir);

}  // namespace korvane::app
