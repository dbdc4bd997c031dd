// What the first lookup call of a server (file_outline, read_span, find_symbol's end lines)
// would otherwise pay for itself: the outline tables of the languages the index holds. Compiling
// a language's definitions query costs more than the call that needs it.
#pragma once

#include <atomic>
#include <vector>

#include "index/shard_set.h"
#include "types/lang.h"

namespace korvane::mcp {

// The languages of the visible documents of `shards`, those with the most documents first (ties
// in the order of the language codes).
std::vector<Lang> indexed_languages(const index::ShardSet& shards);

// Builds the tables of each language in turn (once per process; a language already built costs
// nothing), stopping early once `stop` is set. Changes nothing that a call can observe.
void warm_outlines(const std::vector<Lang>& langs, const std::atomic<bool>* stop = nullptr);

}  // namespace korvane::mcp
