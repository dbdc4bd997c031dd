// Where the data directory is: --data-dir, else KORVANE_DATA_DIR, else ~/.korvane.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// A leading "~/" or "~\" replaced by the home directory (HOME, else USERPROFILE, each only when
// set and not empty); every other path, a lone "~" and "~user" among them, comes back unchanged.
std::string expand_tilde(std::string_view path, const EnvLookup& env = process_env);

// The first that applies: the flag (tilde-expanded), KORVANE_DATA_DIR when not empty
// (tilde-expanded), $HOME/.korvane, $USERPROFILE/.korvane, ./.korvane. Nothing is created.
std::string resolve_data_dir(const std::optional<std::string>& flag,
                             const EnvLookup& env = process_env);

// `path` made absolute against the working directory (a leading "./" dropped), so that every
// later message, registration and child process sees the same directory.
std::string absolute_path(const std::string& path);

}  // namespace korvane::app
