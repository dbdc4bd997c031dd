// Another process re-indexing the session's repository (a `korvane reindex`, a hook, another
// session's refresh) holds its lock file, repos/<name>.lock, while it writes: until it ends, the
// index may show the repository as it was, or half-way between.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvane::mcp {

// How long a tool call waits for another process's re-index of the current repository before
// answering from the index as it stands (and saying so).
inline constexpr std::chrono::milliseconds kOtherReindexWait{2000};

// Whether the repository lock of `repo` is held: its file exists, is not older than a lock
// lives, and its holder has not gone from this host.
bool reindex_running(const std::string& data_dir, std::string_view repo);

enum class OtherReindex {
  kNone,     // no re-index was running
  kEnded,    // one was running and ended within the wait
  kRunning,  // one still runs after the wait
};
// Waits up to `wait` for a running re-index of `repo` to end, looking every 25 ms.
OtherReindex wait_for_other_reindex(const std::string& data_dir, std::string_view repo,
                                    std::chrono::milliseconds wait);

}  // namespace korvane::mcp
