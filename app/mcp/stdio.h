// The MCP transport: newline-delimited JSON-RPC 2.0 on standard input and output.
#pragma once

#include <memory>

#include "app/mcp/server.h"
#include "types/result.h"

namespace korvane::mcp {

// Input lines longer than this are answered with a parse error and skipped.
inline constexpr size_t kMaxLineBytes = 64u << 20;
// Messages nested deeper than this are answered with a parse error.
inline constexpr size_t kMaxNesting = 128;

// Serves `in_fd` and `out_fd` until end of input or SIGTERM, SIGINT or SIGHUP, then runs the
// server's end-of-session work and returns success. A read or write failure ends the loop with an
// error after the same end-of-session work. SIGPIPE is ignored.
Status run_mcp_stdio(std::unique_ptr<McpServer> server, int in_fd = 0, int out_fd = 1);

// One input line (line feed removed) handled as the loop handles it: the reply line to write
// without its line feed, or nothing. A line that is not UTF-8 or not one JSON value is answered
// with a parse error (id null). Exposed for tests.
std::optional<std::string> handle_line(McpServer& server, std::string_view line);

// The nesting depth of the JSON text (brackets outside strings), stopping once past `limit`.
size_t json_nesting(std::string_view text, size_t limit);

}  // namespace korvane::mcp
