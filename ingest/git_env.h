// The environment a git child process must not inherit. A korvane run started from a git hook
// (or any git alias) inherits variables that tie git to the calling repository: its git
// directory, index, object store, work tree and command-line configuration. Passed on, they would
// make `git -C <other> pull` or `ls-files` act on the caller's repository instead.
#pragma once

#include <string>
#include <vector>

namespace korvane::ingest {

// What `git rev-parse --local-env-vars` lists (git 2.39), plus the variables that change how
// git discovers a repository. Every git child of the program drops them.
const std::vector<std::string>& git_local_env_vars();

}  // namespace korvane::ingest
