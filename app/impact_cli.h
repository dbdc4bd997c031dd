// The impact command: who is affected by a set of symbols, one indexed file, or a diff (of a
// registered repository's working tree against a base revision, or read from a patch file). The
// helpers that take a diff from git and the working tree are shared with the servers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli.h"
#include "query/changed_symbols.h"
#include "types/result.h"

namespace korvane::app {

// Exactly one of --symbol (at least one name), --diff, --diff-file and --file, and --repo beside
// --diff-file. Errors: "select exactly one of --symbol, --diff, --diff-file, --file" and
// "--diff-file requires --repo".
Status validate_impact_target(size_t symbol_count, const std::optional<std::string>& diff,
                              const std::optional<std::string>& diff_file,
                              const std::optional<std::string>& repo,
                              const std::optional<std::string>& file);

// `git -C ROOT diff -U0 --no-color --no-ext-diff --end-of-options BASE --`, run without a shell
// with /dev/null as standard input; standard output decoded as UTF-8 (invalid bytes replaced). The
// base comes from callers that pass on outside input, so a base starting with '-' is refused
// instead of reaching git as an option. Errors: "running git (is it on PATH?)" with the system's
// error; "git diff failed in ROOT: STDERR" on any unsuccessful exit.
Result<std::string> git_diff(const std::string& root, std::string_view base);

// The most a patch file or standard input may hold for --diff-file.
inline constexpr size_t kMaxPatchBytes = size_t(64) << 20;

// Whether some line of `text` is a file header ("--- ", "+++ ", "diff --git ") or a hunk header
// ("@@ "). A patch without any is refused as "not a unified diff" rather than reported as
// touching nothing.
bool looks_like_unified_diff(std::string_view text);

// The new side of changed files: the bytes of ROOT/PATH for a relative path that names a regular
// file inside the repository. Nothing without a root, for a path that starts with '/', holds ".."
// anywhere or holds ':', for a path that leads outside the root through a symbolic link, for
// anything but a regular file, and on any read error.
query::ContentProvider working_tree_provider(std::optional<std::string> root);

// The old side of a diff's files: their content at `base` in the git repository at `root`, read
// in one `git cat-file --batch` run for the paths the diff names on its old side. A path that the
// base does not hold gives nothing (the file is new since). Nothing at all when git cannot read
// the base (a plain folder, an unknown revision, a base starting with '-'): then the version the
// index holds stands in for it.
std::optional<query::ContentProvider> git_base_provider(const std::string& root,
                                                        std::string_view base,
                                                        std::string_view diff);

// The impact command; prints the report as text or as one JSON line.
Status run_impact(const ImpactCmd& cmd, const std::string& data_dir);

}  // namespace korvane::app
