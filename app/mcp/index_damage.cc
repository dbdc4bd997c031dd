#include "app/mcp/index_damage.h"

namespace korvane::mcp {

ToolError damaged_index(const Error& error) { return internal_error(error.to_string()); }

std::optional<ToolError> lookup_damage(const query::Engine& engine) {
  if (std::optional<Error> e = engine.shards().lookup_damage()) return damaged_index(*e);
  return std::nullopt;
}

}  // namespace korvane::mcp
