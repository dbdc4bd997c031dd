// The git plumbing of team overlays: every step an overlay update takes in the server's checkout
// of a repository runs the git program there. Each git child drops the variables that tie git to
// a calling repository (git_local_env_vars), so a server started from a git hook still works on
// the checkout it names and never on the hook's repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::ingest {

// Runs `git -C <dir> <args...>`; `index` becomes GIT_INDEX_FILE, `input` the standard input.
// Returns the standard output. Errors: "running git <args>" (cannot start, with the system's
// error), "git <args> failed: <standard error, trimmed>" (a failing exit).
Result<std::string> git(const std::string& dir, const std::optional<std::string>& index,
                        const std::vector<std::string>& args,
                        std::optional<std::string_view> input = std::nullopt);

// Whether `commit` names a commit object in the repository at `dir`; false on any failure.
bool has_commit(const std::string& dir, std::string_view commit);

struct TreeBlob {
  std::string path;
  std::string content;

  bool operator==(const TreeBlob&) const = default;
};

struct BlobLimits {
  // A larger blob is read through and dropped: extraction would skip it anyway.
  uint64_t max_blob = uint64_t(4) << 20;
  // The kept contents of one read may not exceed this: a small patch of compressed data can
  // describe files far larger than itself.
  uint64_t max_total = uint64_t(256) << 20;
};

Result<std::vector<TreeBlob>> read_tree_blobs(const std::string& dir, std::string_view tree,
                                              const std::vector<std::string>& paths,
                                              const BlobLimits& limits = {});

// The same read for objects named by full id: `ids[i]` is read as the content of `paths[i]`
// (the two lists are as long as each other), with the same replies, limits and errors.
Result<std::vector<TreeBlob>> read_blobs(const std::string& dir,
                                         const std::vector<std::string>& ids,
                                         const std::vector<std::string>& paths,
                                         const BlobLimits& limits = {});

inline constexpr std::chrono::milliseconds kFetchTimeout{20000};

// `git fetch --quiet origin` in `dir` without prompts (GIT_TERMINAL_PROMPT=0, ssh in batch mode).
// A fetch still running at the time-out is killed with the warning "on-demand fetch timed out".
// Never fails: any other failure is silent.
void fetch_origin(const std::string& dir, std::chrono::milliseconds timeout = kFetchTimeout);

// fetch_origin of the checkout of `repo`, at most once a minute per repository: the stamp
// <data_dir>/team/.fetch/<repo> is rewritten before each attempt, and a fetch is skipped while it
// is less than 60 whole seconds old (a stamp dated in the future does not hold it back).
void fetch_on_demand(const std::string& data_dir, std::string_view repo,
                     const std::string& checkout,
                     std::chrono::milliseconds timeout = kFetchTimeout);

}  // namespace korvane::ingest
