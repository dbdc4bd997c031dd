// The MCP session's current repository at start-up.
#pragma once

#include <optional>
#include <string>

namespace korvane::mcp {

// `explicit_repo` when given, else KORVANE_REPO when set and not empty, must name a registered
// repository exactly (else WARN "current repo is not registered; ignoring" and none); without
// either, the registered repository containing the working directory.
std::optional<std::string> resolve_current_repo(const std::string& data_dir,
                                                const std::optional<std::string>& explicit_repo);

}  // namespace korvane::mcp
