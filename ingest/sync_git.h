// The git commands of a sync: clone or fast-forward one remote repository. Every git child runs
// without terminal prompts, with its standard input closed, and without the variables that would
// tie it to another repository (git_env.h). Credentials never appear on a command line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/result.h"

namespace korvane::ingest {

struct GitCommand {
  std::vector<std::string> args;  // after "git"
  // Variables set for this command only (for example an http.<url>.extraheader in
  // GIT_CONFIG_COUNT / GIT_CONFIG_KEY_0 / GIT_CONFIG_VALUE_0).
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs git to completion with GIT_TERMINAL_PROMPT=0 and its output captured. Errors:
// "spawn git: <cause>" when it cannot start; "git exited with exit status: N: <stderr trimmed>"
// (or "signal: N") when it fails.
Status run_git(const GitCommand& command);

// True when <dir>/.git exists (a folder, or a linked worktree's .git file).
bool is_existing_clone(const std::string& dir);

// A clone URL that git could read as an option ("--upload-pack=...") is refused.
Status check_clone_url(const std::string& url);

// The standard clone operation: in an existing clone "pull --ff-only --quiet", otherwise the
// parent folder is created and "clone --quiet [--depth 1] -- URL DEST" runs. `header` (an
// Authorization value) reaches git through the environment as
// http.https://<host>/.extraheader, so git sends it only to that https origin.
Status clone_or_pull_auth(const std::string& url, const std::string& dest, bool shallow,
                          const std::optional<std::string>& header);

// The host of a clone URL as the header rule sees it: after "://" (the whole text without one),
// before the first '/', after the last '@', ASCII lower-cased. A port stays.
std::string clone_url_host(std::string_view url);

}  // namespace korvane::ingest

namespace korvane::ingest {

// A name that becomes one folder under a clone base (a listed repository name, an owner, an
// organisation, a project) must be exactly one normal path component: not empty, "." or "..",
// and without '/', '\' or NUL. `what` names it in the error ("repository name").
Status check_folder_name(std::string_view name, std::string_view what);

}  // namespace korvane::ingest
