/*
 * Turns index damage met by a route into a 500 reply carrying the error's full text.
 */
#include "app/serve/index_damage.h"

namespace korvane::serve {

HttpResponse damaged_index(const Error& error) { return internal_error(error.to_string()); }

HttpResponse damaged_index(const query::Engine& engine, const Error& error) {
  // Shards are scanned in order; the first one cut short replaces the given error.
  for (const index::Shard& s : engine.shards().shards()) {
    if (std::optional<Error> cut = s.cut_short_damage()) return damaged_index(*cut);
  }
  return damaged_index(error);
}

std::optional<HttpResponse> lookup_damage(const query::Engine& engine) {
  // Empty when no lookup met damage.
  if (std::optional<Error> e = engine.shards().lookup_damage()) return damaged_index(*e);
  return std::nullopt;
}

}  // namespace korvane::serve
