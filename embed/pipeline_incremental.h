// Incremental embedding: bring a model's vector and BM25 planes up to date with the shard set for
// some repositories, touching only files whose chunks changed. One run writes at most one new
// segment pair, after tombstoning the rows of changed and vanished files, and holds the
// plane-writer lock (embed/plane_lock.h) from start to end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "embed/bm25_set.h"
#include "embed/embedder.h"
#include "embed/pipeline_stream.h"
#include "embed/pipeline_works.h"
#include "embed/plane_view.h"
#include "embed/vec_set.h"
#include "index/shard_set.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

// The batches an incremental run chunks a repository in: larger than a full run's, since it keeps
// only the works of changed files (a batch's parses run side by side, the largest documents with
// others), and bounded all the same.
inline StreamLimits incremental_limits() {
  StreamLimits limits;
  limits.batch_docs = 4096;
  limits.batch_bytes = size_t(16) << 20;
  return limits;
}

// The model's planes as readers take them (plane_view.h). Nothing when the model has no segment
// pair; the error "vector and bm25 segments out of sync ({} vs {} segments); retry" when twins
// hold different numbers of rows. `previous`,
// when given, are planes a caller has open: their segments whose files are unchanged are shared
// instead of read and checked again (as a reopen of either set does).
Result<std::optional<PlaneSets>> open_sets(const std::string& data_dir, std::string_view model,
                                           const PlaneSets* previous = nullptr);

// One report per name of `repos`, in order. With `paths`, only those documents (and old rows of
// those paths) take part. `sets`, when given, are the caller's open planes; they are used only
// while they still match the planes on disk once the lock is held, else the run opens its own.
// Documents are chunked in batches under `limits` (which do not show in what the run writes).
Result<std::vector<EmbedReport>> embed_incremental_with(
    const korvane::index::ShardSet& set, const std::string& data_dir,
    const std::vector<std::string>& repos, const std::optional<PathSet>& paths,
    const PlaneSets* sets, const Embedder& embedder, size_t max_chars,
    const StreamLimits& limits = incremental_limits());

// One repository, every document.
Result<EmbedReport> embed_repo_with(const korvane::index::ShardSet& set,
                                    const std::string& data_dir, const std::string& repo,
                                    const Embedder& embedder, size_t max_chars);
// Some documents of one repository (a path given twice counts once).
Result<EmbedReport> embed_paths(const korvane::index::ShardSet& set, const std::string& data_dir,
                                const std::string& repo, const std::vector<std::string>& paths,
                                const Embedder& embedder, size_t max_chars);
Result<EmbedReport> embed_paths_with_sets(const korvane::index::ShardSet& set,
                                          const std::string& data_dir, const std::string& repo,
                                          const std::vector<std::string>& paths,
                                          const PlaneSets* sets, const Embedder& embedder,
                                          size_t max_chars);
// (repository, path) documents: every distinct repository (in byte order) with the union of all
// paths. An empty list returns no report and touches nothing.
Result<std::vector<EmbedReport>> embed_docs(
    const korvane::index::ShardSet& set, const std::string& data_dir,
    const std::vector<std::pair<std::string, std::string>>& docs, const Embedder& embedder,
    size_t max_chars);

}  // namespace korvane::embed::pipeline
