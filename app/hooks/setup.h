// `korvane setup claude`: registers the MCP server with Claude Code (`claude mcp add`, run with
// separate arguments, no shell), optionally installs the team-sync hook, and appends the guidance
// block to a CLAUDE.md or prints it for the user to paste.
#pragma once

#include <string>
#include <string_view>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::hooks {

// The Markdown block for CLAUDE.md; its first line marks it as present.
std::string_view guidance_block();
inline constexpr std::string_view kGuidanceMarker = "## korvane (code index MCP server)";

Status run_setup(const app::SetupCmd& cmd, const std::string& data_dir);

// Appends the block to the file (created when missing) unless the file already holds it; the
// file's own bytes are never rewritten.
Status append_guidance(const std::string& path);

}  // namespace korvane::hooks
