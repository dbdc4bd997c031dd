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

// A process that ends as soon as its command has returned (the executable) may let a search keep
// its opened index to that end: the system then unmaps the shards with the rest of the process,
// which costs less than unmapping them one by one. Off unless turned on; once a search has kept
// an index, the caller ends the process (std::_Exit, after flushing its output) instead of
// returning from main.
void keep_index_until_exit(bool on);
bool index_kept_until_exit();

}  // namespace korvane::app
