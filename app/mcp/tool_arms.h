// The arms of the tool dispatcher, one per tool, and the helpers of their Parts that other arms
// and tests use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/mcp/call_tool.h"
#include "query/call_walk.h"
#include "types/records.h"

namespace korvane::mcp {

ToolResult<Json> code_search(const ToolCall& call);
ToolResult<Json> semantic_search(const ToolCall& call);
ToolResult<Json> code_grep(const ToolCall& call);
ToolResult<Json> list_files(const ToolCall& call);
ToolResult<Json> find_symbol(const ToolCall& call);
ToolResult<Json> who_calls(const ToolCall& call);
ToolResult<Json> file_outline(const ToolCall& call);
ToolResult<Json> read_span(const ToolCall& call);
ToolResult<Json> impact_of_symbol(const ToolCall& call);
ToolResult<Json> impact_of_diff(const ToolCall& call);
ToolResult<Json> index_stats(const ToolCall& call);
ToolResult<Json> recall(const ToolCall& call);

// Puts the current repository's rows first and folds the others into a counted note (empty when
// nothing was folded); rows of "sessions" go; at most 50 rows remain. `cut`, when given, tells
// whether rows beyond those 50 were dropped without being counted in the note.
std::string focus_repo(std::vector<SearchHit>& hits, const std::optional<std::string>& current,
                       const std::optional<std::string>& filter, std::string_view label,
                       bool* cut = nullptr);

// The error of a file the index does not hold, with up to five indexed paths of a similar name;
// of a repository it does not hold, that error (unknown_repo).
ToolError not_indexed(const query::Engine& engine, std::string_view repo, std::string_view path);

// The bytes a whole-file read with numbered lines would return: over the first 2000 lines,
// line length + digits of its number + 3.
uint64_t read_baseline(std::string_view content);

// depth (default 2, at most kMaxDepth) and max_sites (default 500, at most kMaxSites).
ToolResult<query::ImpactOpts> impact_opts(const Json& arguments);

}  // namespace korvane::mcp
