// What a query engine does once, on first use, and what the prewarm thread does ahead of the
// first tool call instead: the pages of every shard's mapping, each shard's decoding dictionary,
// the (repository, path) locator, and a first decompression on every thread of the pool.
#pragma once

#include <atomic>

#include "query/engine.h"

namespace korvane::mcp {

// Warms `engine` so that its first query pays no first-use cost: reads one byte per page of
// every shard section, builds the locator, and decompresses a few documents of each shard on
// the data-parallel pool (which builds the shard's dictionary and each thread's decompression
// context). Changes nothing that a query can observe; stops early once `stop` is set.
void warm_engine(const query::Engine& engine, const std::atomic<bool>* stop = nullptr);

}  // namespace korvane::mcp
