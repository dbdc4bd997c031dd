// The logs that `korvane run` keeps under <data>/runs/ are the files of the "runs" repository,
// and a run's digest points to its log by that route ("runs:<repo>/<file>"). The index can lag
// behind them (a log is readable the moment its run ends, before any re-index) and keeps only a
// name-only entry for a log over its size cap, so the span readers take a "runs" path from the
// data folder's own store; the index answers only for a log that is no longer there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

inline constexpr std::string_view kRunsRepo = "runs";
// The largest file read this way: a full log body with room for its header and cut lines.
inline constexpr size_t kStoredRunLogMax = size_t{16} << 20;

// The bytes of <data_dir>/runs/<path> when `repo` is "runs" and `path` names a regular file of at
// most kStoredRunLogMax bytes below runs/: relative, every component a plain name (no "." or "..",
// no hidden name, no symbolic link). Nothing otherwise, or when it cannot be read.
std::optional<std::string> stored_run_log(const std::string& data_dir, std::string_view repo,
                                          std::string_view path);

}  // namespace korvane::app
