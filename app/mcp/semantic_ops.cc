#include "app/mcp/semantic_ops.h"

#include "app/hit_json.h"
#include "embed/compaction.h"
#include "embed/pipeline.h"
#include "embed/segment_stats.h"

namespace korvane::mcp::semantic {
namespace {

constexpr size_t kMaxChars = 1200;  // chunk length the server's embedding runs use

Error unavailable(const char* what) {
  return Error(std::string(what) + " is not available yet in this build");
}

EmbedCounts sum(const std::vector<embed::pipeline::EmbedReport>& reports) {
  EmbedCounts c;
  for (const embed::pipeline::EmbedReport& r : reports) {
    c.chunks += r.chunks;
    c.embedded += r.embedded;
  }
  return c;
}

}  // namespace

bool pipeline_available() { return true; }

PlaneStats segment_stats(const std::string& data_dir, const std::string& model_id) {
  const embed::index::SegmentStats s =
      embed::index::segment_stats(embed::pipeline::vec_dir(data_dir), model_id);
  return PlaneStats{uint64_t(s.segments), s.rows, s.deleted};
}

bool reembed_due(const std::string& data_dir, const std::string& model_id,
                 std::optional<uint64_t> texts_seen) {
  return embed::pipeline::reembed_due(data_dir, model_id, texts_seen);
}

Result<EmbedCounts> embed_repos(const index::ShardSet& set, const std::string& data_dir,
                                const std::vector<std::string>& repos,
                                const embed::EmbedderPtr& embedder) {
  KORVANE_ASSIGN_OR_RETURN(std::vector<embed::pipeline::EmbedReport> reports,
                           embed::pipeline::embed_incremental_with(
                               set, data_dir, repos, std::nullopt, nullptr, *embedder, kMaxChars));
  return sum(reports);
}

Result<EmbedCounts> embed_paths(const index::ShardSet& set, const std::string& data_dir,
                                const std::string& repo, const std::vector<std::string>& paths,
                                const embed::EmbedderPtr& embedder) {
  KORVANE_ASSIGN_OR_RETURN(embed::pipeline::EmbedReport report,
                           embed::pipeline::embed_paths_with_sets(set, data_dir, repo, paths,
                                                                  nullptr, *embedder, kMaxChars));
  return sum({report});
}

Result<std::vector<DocKey>> unembedded_docs(const index::ShardSet& set, const std::string& data_dir,
                                            const std::string& model_id) {
  return embed::pipeline::unembedded_docs(set, data_dir, model_id);
}

Status embed_docs(const index::ShardSet& set, const std::string& data_dir,
                  const std::vector<DocKey>& docs, const embed::EmbedderPtr& embedder) {
  Result<std::vector<embed::pipeline::EmbedReport>> r =
      embed::pipeline::embed_docs(set, data_dir, docs, *embedder, kMaxChars);
  if (!r.ok()) return r.error();
  return ok_status();
}

Result<EmbedCounts> rebuild_all(const index::ShardSet& set, const std::string& data_dir,
                                const embed::EmbedderPtr& embedder) {
  KORVANE_ASSIGN_OR_RETURN(std::vector<embed::pipeline::EmbedReport> reports,
                           embed::pipeline::embed_all_with(set, data_dir, *embedder, kMaxChars));
  return sum(reports);
}

Status clear_segments(const std::string& data_dir, const std::string& model_id,
                      std::optional<uint64_t> texts_seen) {
  KORVANE_TRY_STATUS(embed::pipeline::clear_segments(data_dir, model_id));
  // The built stamp moves to the model as it is now, so the cleared planes are not "due" again.
  if (texts_seen && *texts_seen > 0) {
    embed::pipeline::write_built_stamp(embed::pipeline::vec_dir(data_dir), model_id, *texts_seen);
  }
  return ok_status();
}

Result<bool> compact_vectors(const std::string& data_dir, const std::string& model_id) {
  return embed::pipeline::compact_vectors_opts(data_dir, model_id, false);
}

void load_sidecars(const query::Engine&, const std::string&) {}

void inherit_sidecars(query::Engine&, const query::Engine&) {}

Json fused_hit_to_json(const FusedHit& h) {
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  return Json{{"hit", app::hit_to_json(h.hit)}, {"rrf", h.rrf},
              {"lex_rank", opt(h.lex_rank)},    {"bm25_rank", opt(h.bm25_rank)},
              {"sem_rank", opt(h.sem_rank)},    {"rerank_score", opt(h.rerank_score)}};
}

Result<std::vector<SearchHit>> search_semantic_in(const query::Engine&, const std::string&, size_t,
                                                  const embed::Embedder*,
                                                  const std::optional<std::string>&) {
  return unavailable("semantic search");
}

Result<std::vector<FusedHit>> search_hybrid_in(const query::Engine&, const std::string&, size_t,
                                               const embed::Embedder*, Fusion,
                                               const std::optional<std::string>&) {
  return unavailable("hybrid search");
}

Result<std::vector<FusedHit>> search_hybrid_reranked(const query::Engine&, const std::string&,
                                                     size_t, const embed::Embedder*,
                                                     const embed::Reranker*, Fusion) {
  return unavailable("hybrid search");
}

}  // namespace korvane::mcp::semantic
