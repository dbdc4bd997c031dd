// The commands that read the index and print what they find: search and stats.
#pragma once

#include <string>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::app {

// Checks the mode, rerank and fusion arguments in that order before the index is opened, then
// runs the search and prints its hits (or one JSON line with --json).
Status run_search(const SearchCmd& cmd, const std::string& data_dir);
Status run_stats(const StatsCmd& cmd, const std::string& data_dir);

}  // namespace korvane::app
