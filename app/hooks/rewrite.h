// Build, test and script commands are not denied but routed through `korvane run`, which prints
// short output whole and keeps long output in a log with a digest; and the command line by which
// the program invokes itself from a shell (the rewrite, the installed hook entries).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::hooks {

// `cd X && ... && <korvane> run -- '<last command>'` when the command is one call of a program of
// the runner table, after nothing but `cd` segments, without pipes, redirections, background
// jobs, one-liner code, "# raw" or KORVANE_RAW; nothing otherwise.
std::optional<std::string> runner_rewrite(const std::string& executable, std::string_view command);

// The executable as a shell word, a blank and the subcommand. A path of plain characters stays as
// it is, one that also holds spaces goes in double quotes, and any other is single-quoted so that
// the shell runs no part of it.
std::string hook_command(const std::string& executable, std::string_view subcommand);

// A path as one shell word, by the rule of hook_command; `always_quote` puts even a plain path in
// double quotes.
std::string shell_path(std::string_view path, bool always_quote = false);

}  // namespace korvane::hooks
