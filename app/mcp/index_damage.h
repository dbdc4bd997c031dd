// A damaged index met while answering: the tool fails with the error, which names the damaged
// file, rather than answer differently from the undamaged index.
#pragma once

#include <optional>

#include "app/mcp/tool_result.h"
#include "query/engine.h"
#include "types/result.h"

namespace korvane::mcp {

// -32603 with the error's whole text (its context names the shard, and the document if any).
ToolError damaged_index(const Error& error);

// The damage a lookup of this engine met in a map, posting list or symbol or call list
// (index::ShardSet::lookup_damage), as a tool error; none when every lookup read sound data.
std::optional<ToolError> lookup_damage(const query::Engine& engine);

}  // namespace korvane::mcp
