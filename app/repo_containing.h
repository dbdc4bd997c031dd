// Which registered repository a directory belongs to: the one whose recorded folder contains it,
// the deepest when folders nest. Used by the MCP server for its current repository and by
// commands that run inside a checkout.
#pragma once

#include <optional>
#include <string>

namespace korvane::app {

// The registered repository whose folder contains `dir` (both canonicalised when possible,
// compared component by component, so /a/b contains /a/b/c but not /a/bc). The folder with the
// most components wins; on a tie the name first in byte order. Unreadable state files and
// directories only make a repository not count.
std::optional<std::string> repo_containing(const std::string& data_dir, const std::string& dir);

}  // namespace korvane::app
