// A repository argument that names nothing in the index is a call the tool cannot use: the
// answer would read "no matches" as if the repository had been searched.
#pragma once

#include <optional>
#include <string_view>

#include "app/mcp/tool_result.h"
#include "query/engine.h"

namespace korvane::mcp {

// How a tool's "repo" argument picks repositories: the name itself (list_files and the file
// tools), or every name holding it as an ASCII case-insensitive substring (the repo: filter of
// code_grep, find_symbol and who_calls).
enum class RepoMatch { kExact, kSubstring };

// -32602 "repo '{repo}' is not indexed" when no visible document belongs to a repository that
// `repo` picks; none otherwise. Walks the visible documents: callers ask only when their answer
// came out empty.
std::optional<ToolError> unknown_repo(const query::Engine& engine, std::string_view repo,
                                      RepoMatch match);

}  // namespace korvane::mcp
