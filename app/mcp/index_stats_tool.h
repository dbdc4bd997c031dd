// The index_stats tool: what is indexed and how fresh it is, for an agent. The text form names
// the folder most repositories share (the root), groups repositories by the day they were last
// indexed and lists those outside the root; the JSON form adds each repository's state.
#pragma once

#include <string>

#include "query/engine.h"
#include "types/json.h"

namespace korvane::mcp {

std::string stats_text(const query::Engine& engine);
Json stats_payload(const query::Engine& engine);

}  // namespace korvane::mcp
