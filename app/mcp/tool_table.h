// The tools the MCP server offers: names, descriptions written for the agent, and input schemas.
#pragma once

#include "types/json.h"

namespace korvane::mcp {

// {"tools": [13 tool objects]}, built anew on every call.
Json tools_list();

// The tools a remote (HTTP) endpoint offers: `tools` less recall, index_stats, refresh_index and
// impact_of_diff; a tool whose name is missing or not a string passes.
Json remote_tools(const Json& tools);

}  // namespace korvane::mcp
