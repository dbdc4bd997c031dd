// `korvane mcp [--repo NAME]`: the MCP server over standard input and output.
#pragma once

#include <string>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::mcp {

// Opens the index ("opening index at {data_dir}"), resolves the current repository, serves until
// end of input and returns the transport's status.
Status run_mcp(const app::McpCmd& cmd, const std::string& data_dir);

}  // namespace korvane::mcp
