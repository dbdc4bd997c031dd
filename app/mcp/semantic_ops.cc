#include "app/mcp/semantic_ops.h"

#include "app/hit_json.h"

namespace korvane::mcp::semantic {
namespace {

Error unavailable(const char* what) {
  return Error(std::string(what) + " is not available yet in this build");
}

}  // namespace

bool pipeline_available() { return false; }

PlaneStats segment_stats(const std::string&, const std::string&) { return {}; }

bool reembed_due(const std::string&, const std::string&, std::optional<uint64_t>) { return false; }

Result<EmbedCounts> embed_repos(const index::ShardSet&, const std::string&,
                                const std::vector<std::string>&, const embed::EmbedderPtr&) {
  return unavailable("embedding");
}

Result<EmbedCounts> embed_paths(const index::ShardSet&, const std::string&, const std::string&,
                                const std::vector<std::string>&, const embed::EmbedderPtr&) {
  return unavailable("embedding");
}

Result<std::vector<DocKey>> unembedded_docs(const index::ShardSet&, const std::string&,
                                            const std::string&) {
  return unavailable("embedding");
}

Status embed_docs(const index::ShardSet&, const std::string&, const std::vector<DocKey>&,
                  const embed::EmbedderPtr&) {
  return unavailable("embedding");
}

Result<EmbedCounts> rebuild_all(const index::ShardSet&, const std::string&,
                                const embed::EmbedderPtr&) {
  return unavailable("embedding");
}

Status clear_segments(const std::string&, const std::string&) { return ok_status(); }

Result<bool> compact_vectors(const std::string&, const std::string&) { return false; }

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
