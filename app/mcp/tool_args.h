// The argument readers every tool arm shares, with their exact error texts. Arguments that are not
// a JSON object count as an object with no members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/tool_result.h"
#include "types/json.h"

namespace korvane::mcp {

// The member `key` of `arguments`, or null when absent or when `arguments` is not an object.
const Json& arg(const Json& arguments, std::string_view key);
// Whether the member `key` exists (null included).
bool has_arg(const Json& arguments, std::string_view key);

// A JSON integer of 1 or more (no fraction, no exponent), as u64.
std::optional<uint64_t> positive_integer(const Json& value);

// A required non-empty string; "name" may come as "symbol", "path" as "file", "pattern" as
// "query" when the key itself is absent. Error: "missing or invalid '{key}' parameter".
ToolResult<std::string> req_str(const Json& arguments, std::string_view key);
// A query or pattern argument longer than query::kMaxQueryBytes: -32602 "'{key}' too long: {n}
// bytes (at most 8192)", before any work on it; nothing for a text within the limit.
std::optional<ToolError> too_long(std::string_view key, std::string_view text);
// "repo": absent or null gives none; a string its ASCII-lower-cased copy; else "'repo' must be a
// string".
ToolResult<std::optional<std::string>> opt_repo(const Json& arguments);
// "limit": absent or null gives 50; else a positive integer ("'limit' must be a positive
// integer").
ToolResult<uint64_t> opt_limit(const Json& arguments);
// Any positive-integer argument with a default ("'{key}' must be a positive integer").
ToolResult<uint64_t> opt_usize(const Json& arguments, std::string_view key, uint64_t fallback);
// "core:src/lib.rs" asked of repository "core" is "src/lib.rs"; other paths are unchanged.
std::string strip_repo_prefix(std::string_view repo, std::string_view path);

// Saturating products for pool sizes.
uint64_t saturating_mul(uint64_t a, uint64_t b);

// Caps on what one call may ask for: replies beyond these sizes would not help an agent and could
// exceed what a client accepts in one message.
inline constexpr uint64_t kMaxLimit = 1000;        // limit, k
inline constexpr uint64_t kMaxListLimit = 5000;    // list_files limit
inline constexpr uint64_t kMaxSites = 10000;       // impact max_sites
inline constexpr uint64_t kMaxDepth = 100;         // impact depth
inline constexpr uint64_t kMaxLinesPerFile = 100;  // lines of code_search and code_grep

}  // namespace korvane::mcp
