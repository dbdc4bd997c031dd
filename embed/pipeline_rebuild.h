// Full rebuild of a model's planes, the built stamp that records how many texts the embedder had
// seen then, the policy that asks for a new rebuild once the model has grown, and the documents
// that still have no vector row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embed/embedder.h"
#include "embed/model_restart.h"
#include "embed/pipeline_incremental.h"
#include "embed/pipeline_works.h"
#include "index/shard_set.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// The name of the repository of a visible document ("" when out of range).
std::string_view repo_of(const korvane::index::ShardSet& set,
                         const korvane::index::VisibleDoc& doc);

// Rebuilds every repository with visible documents, in byte order of their names; none: an
// empty list and nothing touched (but a restart, which is then finished).
Result<std::vector<EmbedReport>> embed_all_with(const korvane::index::ShardSet& set,
                                                const std::string& data_dir,
                                                const Embedder& embedder, size_t max_chars,
                                                ModelRestart* restart = nullptr);

// Replaces all of the model's segments by one new pair covering exactly `repos`, under the
// plane-writer lock: the new pair is complete on disk before an old segment is removed. With
// `restart` (the model started over, its lock held) the run writes under that lock and finishes
// the restart once the pair is published; without one, a model being started over is refused.
Result<std::vector<EmbedReport>> rebuild_all(const korvane::index::ShardSet& set,
                                             const std::string& data_dir,
                                             const std::vector<std::string>& repos,
                                             const Embedder& embedder, size_t max_chars,
                                             ModelRestart* restart = nullptr);

// "<dir>/<model>.built" holding `count` in decimal; a failure is only logged.
void write_built_stamp(const std::string& vec_dir, std::string_view model, uint64_t count);

// Whether the model should be rebuilt: the embedder counts texts, the built stamp is at least
// six hours old (or dated in the future) and holds a count c > 0, and texts_seen >= 1.25 c.
bool reembed_due(const std::string& data_dir, std::string_view model,
                 std::optional<uint64_t> texts_seen);

// Visible (repository, path) documents without a live vector row, in the set's order; empty when
// the model has no planes. `open`: planes the caller has open, shared where unchanged (open_sets).
Result<std::vector<std::pair<std::string, std::string>>> unembedded_docs(
    const korvane::index::ShardSet& set, const std::string& data_dir, std::string_view model,
    const PlaneSets* open = nullptr);

}  // namespace korvane::embed::pipeline
