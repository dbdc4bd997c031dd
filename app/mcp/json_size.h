// The size of a JSON value's text without the text: the reply size check of every tool call
// would otherwise write the whole answer once more into a fresh string only to measure it.
#pragma once

#include <cstddef>

#include "types/json.h"

namespace korvane::mcp {

// dump_json(value).size(), computed by the same writer without keeping what it writes.
size_t dumped_json_size(const Json& value);

}  // namespace korvane::mcp
