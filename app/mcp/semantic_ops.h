// What the server's jobs and tools need of the semantic side: embedding runs over the shards
// (chunks of at most 1200 characters), the figures that decide a compaction, the rebuild and
// compaction of a model's planes, and the fused searches. Kept in one place so that jobs and
// tools read the same way whichever of these a build holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "embed/embedder.h"
#include "index/shard_set.h"
#include "query/engine.h"
#include "query/hybrid_hit.h"
#include "query/query.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::mcp::semantic {

// A model's vector plane: segment files, rows and rows marked deleted.
struct PlaneStats {
  uint64_t segments = 0;
  uint64_t rows = 0;
  uint64_t deleted = 0;
};
PlaneStats segment_stats(const std::string& data_dir, const std::string& model_id);

// Whether the model has drifted far enough from its built planes that they should be rebuilt.
bool reembed_due(const std::string& data_dir, const std::string& model_id,
                 std::optional<uint64_t> texts_seen);

// Counts summed over the per-repository reports of one run.
struct EmbedCounts {
  uint64_t chunks = 0;
  uint64_t embedded = 0;
};

// One incremental run over the changed documents of whole repositories.
Result<EmbedCounts> embed_repos(const index::ShardSet& set, const std::string& data_dir,
                                const std::vector<std::string>& repos,
                                const embed::EmbedderPtr& embedder);
// One incremental run over some paths of one repository.
Result<EmbedCounts> embed_paths(const index::ShardSet& set, const std::string& data_dir,
                                const std::string& repo, const std::vector<std::string>& paths,
                                const embed::EmbedderPtr& embedder);
using DocKey = std::pair<std::string, std::string>;  // (repository, path)
// The model's vector and BM25 sets an engine has open (either may be null), for a job that reads
// the planes beside it: their segments whose files are unchanged are shared, not read again.
struct OpenPlanes {
  std::shared_ptr<const embed::VecSet> vec;
  std::shared_ptr<const embed::Bm25Set> bm25;
};
OpenPlanes open_planes(const query::Engine& engine, const std::string& model_id);
// Visible documents without a live vector row.
Result<std::vector<DocKey>> unembedded_docs(const index::ShardSet& set, const std::string& data_dir,
                                            const std::string& model_id,
                                            const OpenPlanes& open = {});
// Documents an embedding run must look at again: their rows do not match their content (a run
// was stopped between the index and its embedding, or never embedded them), or they are no
// longer visible but keep rows. Every visible document where the model has no planes yet.
// `only`, when given: the documents of those repositories alone.
Result<std::vector<DocKey>> stale_docs(const index::ShardSet& set, const std::string& data_dir,
                                       const std::string& model_id, const OpenPlanes& open = {},
                                       const std::vector<std::string>* only = nullptr);
// One incremental run over the documents of `repos` whose rows lag their indexed content, whoever
// indexed them (this server, a hook, the command line, another server); nothing lagging: no run.
Result<EmbedCounts> embed_stale(const index::ShardSet& set, const std::string& data_dir,
                                const std::vector<std::string>& repos,
                                const embed::EmbedderPtr& embedder, const OpenPlanes& open = {});
Status embed_docs(const index::ShardSet& set, const std::string& data_dir,
                  const std::vector<DocKey>& docs, const embed::EmbedderPtr& embedder);
// Rebuilds the model's planes from every visible document. Nothing visible: the planes are
// cleared (stale rows of removed repositories must not stay behind).
Result<EmbedCounts> rebuild_all(const index::ShardSet& set, const std::string& data_dir,
                                const embed::EmbedderPtr& embedder);
// Removes every vector and BM25 segment of the model and stamps the planes as built for
// `texts_seen`, so that emptied planes are not found drifted again.
Status clear_segments(const std::string& data_dir, const std::string& model_id,
                      std::optional<uint64_t> texts_seen);
// Merges the model's segments when there are too many or too many dead rows; true when merged.
Result<bool> compact_vectors(const std::string& data_dir, const std::string& model_id);

// Loads the model's vector and BM25 sets into the engine's sidecar cache and reads the vectors
// once, so that the first query finds them in memory; the reading ends early once `stop` is set.
void load_sidecars(const query::Engine& engine, const std::string& model_id,
                   const std::atomic<bool>* stop = nullptr);
// Learns which documents the model's vector rows name decompress whole (the engine's
// readable_docs), so that the first semantic search decompresses only the documents it shows.
// Reads through shards opened apart: damage met here is not recorded in the engine's. Ends early
// once `stop` is set.
void learn_readable_rows(const query::Engine& engine, const std::string& model_id,
                         const std::atomic<bool>* stop = nullptr);
// Asks the model's vector plane once for the rows nearest `text` (a default word when it is
// empty), as a semantic_search's first leg does with its usual pool, and drops them: embedding a
// question and searching the rows run code and touch model pages and scratch that nothing before
// has, which the server's first semantic_search would otherwise pay after a pause. The
// random-indexing model's lookup tables are copied onto huge pages and its components mapped
// (on a thread of their own), for this and every later model file. Reads no
// document (so it records no damage) and fills no cache a call can observe.
void warm_semantic_rows(const query::Engine& engine, const embed::Embedder& embedder,
                        const std::string& text);

// Whether the model's vector plane holds a live row of repository `repo`: false without a
// plane. Walks the rows until one of `repo` is found.
Result<bool> plane_holds_repo(const query::Engine& engine, const std::string& model_id,
                              std::string_view repo);

// Lets `to` take over the sidecar sets `from` has open.
void inherit_sidecars(query::Engine& to, const query::Engine& from);

// The fused searches answer through the query engine; each fails when `embedder` (or
// `reranker`) is null. `repo` restricts every leg to the repository of exactly that name.
Result<std::vector<SearchHit>> search_semantic_in(const query::Engine& engine,
                                                  const std::string& text, size_t k,
                                                  const embed::Embedder* embedder,
                                                  const std::optional<std::string>& repo);
// The semantic search's first `limit` hits as a tool shows them: the `pool` nearest rows' hits
// (search_semantic_in) without the sessions repository's, those of `current` first when it is
// given, cut to `limit` (fold_other_repos gives the same list from all the hits). Every row's
// document is read, as for all the hits; snippets are made only for the hits kept.
Result<std::vector<SearchHit>> search_semantic_first(const query::Engine& engine,
                                                     const std::string& text, size_t pool,
                                                     size_t limit, const embed::Embedder* embedder,
                                                     const std::optional<std::string>& repo,
                                                     const std::optional<std::string>& current);
Result<std::vector<query::HybridHit>> search_hybrid_in(const query::Engine& engine,
                                                       const std::string& text, size_t k,
                                                       const embed::Embedder* embedder,
                                                       query::FusionAlgo fusion,
                                                       const std::optional<std::string>& repo);
Result<std::vector<query::HybridHit>> search_hybrid_reranked(
    const query::Engine& engine, const std::string& text, size_t k, const embed::Embedder* embedder,
    const embed::Reranker* reranker, query::FusionAlgo fusion,
    const std::optional<std::string>& repo = std::nullopt);

}  // namespace korvane::mcp::semantic
