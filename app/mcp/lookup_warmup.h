// What the first lookup call of a server (file_outline, read_span, find_symbol's end lines)
// would otherwise pay for itself: the outline tables of the languages the index holds (compiling
// a language's definitions query costs more than the call that needs it) and the first parse of
// each, which pages in the language's parse tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "index/shard_set.h"
#include "query/engine.h"
#include "types/lang.h"

namespace korvane::mcp {

// The languages of the visible documents of `shards`, those with the most documents first (ties
// in the order of the language codes).
std::vector<Lang> indexed_languages(const index::ShardSet& shards);

// Of each language of `langs` with outline tables, one visible document of `shards` to parse
// ahead of the first call: the largest of at most kWarmParseBytes, else the smallest (ties: the
// first in the set's order). Nothing for a language without documents or tables.
inline constexpr uint32_t kWarmParseBytes = 64u << 10;
std::vector<index::VisibleDoc> parse_samples(const index::ShardSet& shards,
                                             const std::vector<Lang>& langs);

// Parses and outlines each sample (decompressed from `shards`) once and drops the result: the
// first parse of a language touches its parse tables, which a lookup would otherwise fault in.
// Fills no cache and changes nothing that a call can observe; stops early once `stop` is set.
// Returns the longest definition name of the samples (the first of equal length; empty when
// none has one), a name for warm_lookup.
std::string warm_parsers(const index::ShardSet& shards,
                         const std::vector<index::VisibleDoc>& samples,
                         const std::atomic<bool>* stop = nullptr);

// Looks `name` up as find_symbol does, and then `name` without its last character (which has no
// definition of its own, as a rule, but occurs where `name` does: the lookup's fallback through
// the text search), and drops the answers: a server's first lookup runs code and touches data
// that nothing before it has. Only the engine's content cache holds more afterwards. Nothing for
// a name shorter than kWarmLookupMinName (a short prefix occurs too often to be cheap).
inline constexpr size_t kWarmLookupMinName = 8;
void warm_lookup(const query::Engine& engine, const std::string& name);

// Decompresses, on the calling thread, the largest visible document of `shards` of at most
// `max_bytes` and drops it: a thread's first decompression of a large document grows the buffer
// it decompresses into (each new page a fault), which a call's first verification on that thread
// would otherwise pay. Changes nothing that a call can observe.
inline constexpr uint64_t kIdleDecodeBytes = 1u << 20;
void warm_decode_buffer(const index::ShardSet& shards, uint64_t max_bytes);

// Builds the tables of each language in turn (once per process; a language already built costs
// nothing), stopping early once `stop` is set. Changes nothing that a call can observe.
void warm_outlines(const std::vector<Lang>& langs, const std::atomic<bool>* stop = nullptr);

}  // namespace korvane::mcp
