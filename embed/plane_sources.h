// What a model's rows were made from: "<data>/vec/<model>.sources", one entry per document an
// embedding run brought up to date (its rows, or none for a document that yields no chunk, match
// that content). A run killed or failed between the index and the publication of its rows leaves
// documents whose content the entries do not name; the next run finds them by comparing the
// shard set's visible documents with the entries, without reading a document, and embeds them.
//
// Entries are written under the plane lock once a run's pair is published (a run stopped before
// leaves the old entries, which then name the old content: its documents count as stale, and the
// next run compares their chunks with the rows, which costs only their chunking when they match).
// Format (docs/vector_segments.md): "KVSRC001", u64 count, then per entry, sorted by key, a u64
// repository key, a 16-byte document key and the 16-byte blob id; the checksum footer. A record
// that is missing or does not decode names nothing: every document counts as stale once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embed/embedder.h"
#include "embed/pipeline_works.h"
#include "embed/plane_view.h"
#include "index/shard_set.h"
#include "types/blob_id.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// (repository key, document key): the first 8 bytes of the BLAKE3 hash of the repository name,
// and the first 16 bytes of the hash of the name, a zero byte and the path.
struct SourceKey {
  uint64_t repo = 0;
  std::array<uint8_t, 16> doc{};
  auto operator<=>(const SourceKey&) const = default;
};
SourceKey source_key(std::string_view repo, std::string_view path);

using PlaneSources = std::map<SourceKey, BlobId>;

std::string plane_sources_path(const std::string& data_dir, std::string_view model);

// The model's entries; empty when the record is missing or does not decode.
PlaneSources read_plane_sources(const std::string& data_dir, std::string_view model);

// After a run of `repos` (with `paths`, only those documents) over `set` published its rows: the
// entries of those documents name their content in `set`, those of documents no longer visible
// go. `whole` (a full rebuild) drops every other entry. The caller holds the plane lock. A
// failure is only logged: the documents then count as stale, which the next run settles.
void record_plane_sources(const korvane::index::ShardSet& set, const std::string& data_dir,
                          std::string_view model, const std::vector<std::string>& repos,
                          const std::optional<PathSet>& paths, bool whole);

// Removes the record (the model's planes were cleared).
void remove_plane_sources(const std::string& data_dir, std::string_view model);

// The (repository, path) documents an embedding run must look at again, in the set's order, then
// the documents of rows no longer visible: visible documents whose content the record does not
// name (all of them without a record, also where the model has no planes yet), and documents that
// still have live rows but are no longer visible. Empty when the planes are up to date. Reads the
// planes as readers take them (`open`: planes the caller has open, shared where unchanged); their
// error is returned. `only`, when given: the documents of those repositories alone.
Result<std::vector<std::pair<std::string, std::string>>> stale_docs(
    const korvane::index::ShardSet& set, const std::string& data_dir, std::string_view model,
    const PlaneSets* open = nullptr, const std::vector<std::string>* only = nullptr);

// Embeds the documents of `repos` whose rows lag their indexed content (stale_docs), whoever
// indexed them (this process, a command-line re-index, a hook, another server): one incremental
// run over those documents alone. Reports of the repositories it looked at (none when nothing
// lags: then no run is made and nothing is written).
Result<std::vector<EmbedReport>> embed_stale(const korvane::index::ShardSet& set,
                                             const std::string& data_dir,
                                             const std::vector<std::string>& repos,
                                             const Embedder& embedder, size_t max_chars,
                                             const PlaneSets* open = nullptr);

}  // namespace korvane::embed::pipeline
