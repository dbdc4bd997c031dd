#include "app/serve/index_damage.h"

namespace korvane::serve {

HttpResponse damaged_index(const Error& error) { return internal_error(error.to_string()); }

std::optional<HttpResponse> lookup_damage(const query::Engine& engine) {
  if (std::optional<Error> e = engine.shards().lookup_damage()) return damaged_index(*e);
  return std::nullopt;
}

}  // namespace korvane::serve
