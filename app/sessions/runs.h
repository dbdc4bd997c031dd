// Run capture: `korvane run -- COMMAND` runs a build, test or script command through the user's
// shell with standard output and standard error merged. Short output is printed whole; long
// output is redacted, kept as a run log under <data>/runs/<repo>/ and replaced by a digest (head,
// error-like lines, tail, and a pointer for read_span). The log is written as the output arrives;
// memory stays bounded whatever the output's size. A run ended by SIGTERM, SIGINT or SIGHUP passes
// the signal on to the command's process group, then keeps the log and prints the digest. When
// the log cannot be stored (a full or read-only disk) the command still runs, its output still
// reaches the caller and its status passes through; the failure is a warning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::runs {

inline constexpr size_t kShortLines = 60;
inline constexpr size_t kShortBytes = 6144;
// The most of the output a log keeps: its first and last halves when the output is longer.
inline constexpr size_t kLogCap = size_t{8} << 20;
inline constexpr size_t kHeadLines = 12;
inline constexpr size_t kTailLines = 25;
inline constexpr size_t kMatchedLines = 25;
inline constexpr size_t kLineCap = 240;

// One shell command line from the words after "--": one word unchanged; else each word bare
// when it is made only of ASCII letters, digits and "_-./:=@%+,", else single-quoted.
std::string shell_join(const std::vector<std::string>& words);

// A line of at most 240 characters unchanged; a longer one cut after 240 characters, plus "…".
std::string cap_line(std::string_view line);

// KORVANE_RETAIN_DAYS (unsigned decimal, optional "+"); 30 when unset or unreadable.
uint64_t retain_days();

// Removes run logs whose modification time is older than `days` days; returns how many.
uint64_t retain(const std::string& data_dir, uint64_t days);

// The shell that runs commands: $SHELL when it names a POSIX shell (bash, zsh, ksh, mksh, dash,
// ash, sh), else "bash".
std::string choose_shell();

// Runs `command` in `cwd`, writes short output or the digest to `out`, and returns the command's
// exit code (-1 when a signal ended it). Fails only when `cwd` is not a folder or no shell starts.
Result<int> run(const std::string& data_dir, const std::string& cwd, const std::string& command,
                std::FILE* out = stdout);

// The log file's name part taken from the command: its first four words joined by "_", ASCII
// letters (lowered), digits, '-', '.', '_' kept, anything else '-', cut to 48 bytes; "run" if
// empty.
std::string slug(std::string_view command);

}  // namespace korvane::runs
