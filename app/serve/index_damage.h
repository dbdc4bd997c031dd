// A damaged index met while answering a route: the reply is the error, which names the damaged
// shard (and document), rather than an answer without what could not be read.
#pragma once

#include <optional>

#include "app/serve/http_message.h"
#include "query/engine.h"
#include "types/result.h"

namespace korvane::serve {

// 500 {"error": the error's whole text}, as the outline and span routes answer a damaged
// document.
HttpResponse damaged_index(const Error& error);
// The same for an error that reading from `engine` gave, unless one of its shards was cut short
// while mapped: then what was read may be zeros, and the reply names the cut instead.
HttpResponse damaged_index(const query::Engine& engine, const Error& error);

// The damage a lookup of this engine met in a map, posting list or symbol or call list
// (index::ShardSet::lookup_damage), as its reply; none when every lookup read sound data.
std::optional<HttpResponse> lookup_damage(const query::Engine& engine);

}  // namespace korvane::serve
