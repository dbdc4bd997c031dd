// Build, test and script commands are not denied but routed through `korvane run`, which prints
// short output whole and keeps long output in a log with a digest; and the command line by which
// the program invokes itself from a shell (the rewrite, the installed hook entries).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/data_dir.h"

namespace korvane::hooks {

// `cd X && ... && <korvane> run -- '<last command>'` when the command is one call of a program of
// the runner table, after nothing but `cd` segments, without pipes, redirections, background
// jobs, one-liner code, "# raw" or KORVANE_RAW; nothing otherwise. A non-empty `data_dir` is
// passed on to the run (`run --data-dir DIR -- ...`).
std::optional<std::string> runner_rewrite(const std::string& executable, std::string_view command,
                                          std::string_view data_dir = "");

// The executable as a shell word, a blank and the subcommand. A path of plain characters stays as
// it is, one that also holds spaces goes in double quotes, and any other is single-quoted so that
// the shell runs no part of it.
std::string hook_command(const std::string& executable, std::string_view subcommand);

// The data folder that a command line the program writes for itself must name: empty when a
// process started with the environment `env` and no --data-dir finds `data_dir` by itself, else
// `data_dir`. The installer passes an environment without KORVANE_DATA_DIR (Claude Code need not
// have it), the Bash hook its own.
std::string carried_data_dir(const std::string& data_dir,
                             const app::EnvLookup& env = app::process_env);
// An environment lookup that sees no KORVANE_DATA_DIR.
std::optional<std::string> env_without_data_dir(std::string_view name);

// "--data-dir DIR " (DIR a shell word) and the subcommand; the subcommand alone when `data_dir`
// is empty.
std::string with_data_dir(std::string_view data_dir, std::string_view subcommand);

// A path as one shell word, by the rule of hook_command; `always_quote` puts even a plain path in
// double quotes.
std::string shell_path(std::string_view path, bool always_quote = false);

}  // namespace korvane::hooks
