// A damaged index met while answering: the tool fails with the error, which names the damaged
// file, and with what mends it, rather than answer differently from the undamaged index.
//
// What mends a damaged shard: removing the file, then re-indexing by content the repositories
// it held (a working-tree re-index compares the index with the files and writes back what is
// missing; a re-index from HEAD would only look at what changed since the last commit it saw).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/mcp/tool_result.h"
#include "query/engine.h"
#include "types/result.h"

namespace korvane::mcp {

// The command that re-indexes `repos` by content (every repository when the list is empty or
// long), with the engine's data directory.
std::string reindex_advice(const query::Engine& engine, const std::vector<std::string>& repos);

// -32603 with the error's whole text (its context names the shard, and the document if any),
// followed by the mend of the shard it names. A shard of the engine cut short while mapped is
// reported instead of `error`: what was read from it since may be zeros.
ToolError damaged_index(const query::Engine& engine, const Error& error);

// The damage a lookup of this engine met in a map, posting list or symbol or call list
// (index::ShardSet::lookup_damage), as a tool error; none when every lookup read sound data.
std::optional<ToolError> lookup_damage(const query::Engine& engine);

// The shard files the engine left out because they do not open
// (index::OnDamagedShard::kLeaveOut), as a tool error naming each and the mend: which
// repositories they held cannot be read, so every answer from the index may miss documents of
// any of them. None when every shard opened.
std::optional<ToolError> unopened_shards(const query::Engine& engine);

// The records of pending deletions that did not decode (index::OnDamagedRecord::kKeepAside), as
// a tool error naming the first and the re-index that mends it: what such a record hides is
// unknown, so any answer might mix a re-index's old and new documents. None when every record
// decoded.
std::optional<ToolError> damaged_records(const query::Engine& engine);

}  // namespace korvane::mcp
