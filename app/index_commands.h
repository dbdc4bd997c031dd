// The commands that put repositories into the index and keep the shard set in shape: index,
// reindex, compact and cas-stats. Each prints its report to standard output as it goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::app {

// The name a repository gets from its path when --name is not given: the path's last normal
// component ("/src/app/" gives "app"); nothing for ".", "..", "/" or a name that is not UTF-8.
std::optional<std::string> repo_name_from_path(std::string_view path);

Status run_index(const IndexCmd& cmd, const std::string& data_dir);
// Re-indexes --repo NAME or every registered repository (--all), from HEAD or, with --worktree,
// from the working tree, printing each report as it comes. With --all a repository that fails
// (a damaged state file, a folder gone) does not stop the others: the command goes on and then
// fails naming every repository that failed, with its error.
// A repository whose lock a live process holds throughout the wait is skipped and reported as
// skipped; the other repositories go on, and the command then fails with the busy error.
Status run_reindex(const ReindexCmd& cmd, const std::string& data_dir);
Status run_compact(const CompactCmd& cmd, const std::string& data_dir);
Status run_cas_stats(const std::string& data_dir);

}  // namespace korvane::app
