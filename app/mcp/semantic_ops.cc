#include "app/mcp/semantic_ops.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "app/mcp/job_thread.h"
#include "app/mcp/search_helpers.h"
#include "core/huge_pages.h"
#include "core/parallel.h"
#include "embed/compaction.h"
#include "embed/pipeline.h"
#include "embed/rindex_embedder.h"
#include "embed/segment_stats.h"
#include "embed/vec_set.h"
#include "query/chunk_rows.h"

namespace korvane::mcp::semantic {
namespace {

constexpr size_t kMaxChars = 1200;  // chunk length the server's embedding runs use
// The vector rows a server copies out of their mapped files, at most (all segments together).
constexpr uint64_t kHeldRowBytes = 1ull << 30;

// Copies each segment's rows into the process's memory (within kHeldRowBytes); reads every row
// and sign byte of a segment left mapped once on the data-parallel pool. A set is mapped, not
// read, when it opens: this puts its pages in the process's page tables, which the first query
// would otherwise pay for (on a virtual machine every page fault is a trap to the host).
void touch_rows(const embed::VecSet& set, const std::atomic<bool>* stop) {
  for (size_t i = 0; i < set.segment_count(); ++i) {
    if (stop != nullptr && stop->load()) return;
    const embed::VecIndex& segment = *set.segment(i);
    // Rows held in memory of the process's own stay cheap to read after the server sat idle;
    // the copy has put them in the page tables already.
    if (segment.hold_rows_in_memory(kHeldRowBytes)) continue;
    const std::vector<float> zero(segment.dim(), 0.0f);
    std::atomic<uint32_t> sink{0};
    parallel::for_ranges(0, segment.n_rows(), 512, [&](size_t lo, size_t hi) {
      if (stop != nullptr && stop->load()) return;
      float sum = 0;
      for (uint32_t r = uint32_t(lo); r != hi; ++r) sum += segment.score(zero, r);
      sink.fetch_add(sum == 0 ? 0 : 1, std::memory_order_relaxed);
    });
    const ByteView signs = segment.sign_bytes();
    uint8_t x = 0;
    for (size_t at = 0; at < signs.size(); at += 4096) x ^= signs[at];
    sink.fetch_add(x, std::memory_order_relaxed);
  }
}

// Documents learnt readable ahead of the first search, at most (their indexed sizes summed).
constexpr uint64_t kReadableCheckBytes = 256ull << 20;
// Of those, the contents kept decompressed in the engine's content cache for the first searches
// to show, at most: a part of the cache's entries (the searches' own documents still find room
// before it fills and empties) and of its bytes.
constexpr size_t kKeptDocs = query::ContentCache::kCapacity * 3 / 4;
constexpr uint64_t kKeptBytes = 32ull << 20;

// Decompresses every document the vector rows name (within kReadableCheckBytes) through shards
// of the engine's files opened apart, and adds those that decode to the engine's readable
// documents. A semantic search reads the document of each of its hundreds of rows to learn that
// it decodes; known so, it reads only those it shows. A damaged document is left out and is
// recorded where the search meets it, not here: the separate shards keep this damage to
// themselves, so no call reports damage that a call without this step would not have met.
// The documents of the most rows, those a search most likely shows, stay decompressed in the
// engine's content cache (within kKeptDocs and kKeptBytes): the cache is keyed by the content's
// blob, so it answers as the engine's own decompression would.
void learn_readable_documents(const query::Engine& engine, const embed::VecSet& set,
                              const std::atomic<bool>* stop) {
  Result<index::ShardSet> apart = query::Engine::open_set(engine.root());
  if (!apart.ok()) return;
  std::unordered_map<uint64_t, size_t> by_identity;  // the engine's shard file → the copy's
  for (size_t i = 0; i < apart->size(); ++i) by_identity.emplace(apart->shard(i).identity(), i);
  const index::ShardSet& shards = engine.shards();
  query::ReadableDocs& readable = engine.readable_docs();
  struct Doc {
    size_t shard;  // in the engine
    size_t copy;   // in `apart`
    uint32_t docid;
    uint64_t size;
    size_t rows = 0;
    bool keep = false;
  };
  std::vector<Doc> docs;
  std::map<std::pair<size_t, uint32_t>, size_t> seen;  // → its place in `docs`, or SIZE_MAX
  uint64_t bytes = 0;
  for (uint32_t row : set.live_rows()) {
    if (stop != nullptr && stop->load()) return;
    const embed::VecRowMeta* meta = set.row_meta(row);
    if (meta == nullptr) continue;
    std::optional<query::DocAddr> at = engine.locate_doc(meta->repo, meta->path);
    if (!at || at->shard >= shards.size()) continue;
    auto [place, first] = seen.emplace(std::pair(at->shard, at->docid), SIZE_MAX);
    if (!first) {
      if (place->second != SIZE_MAX) ++docs[place->second].rows;
      continue;
    }
    const index::Shard& shard = shards.shard(at->shard);
    auto copy = by_identity.find(shard.identity());
    if (copy == by_identity.end() || readable.contains(shard.identity(), at->docid)) continue;
    std::optional<DocMeta> doc = shard.doc(at->docid);
    if (!doc || doc->size > kReadableCheckBytes - bytes) continue;
    bytes += doc->size;
    place->second = docs.size();
    docs.push_back(Doc{at->shard, copy->second, at->docid, doc->size, 1});
  }
  std::vector<size_t> by_rows(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) by_rows[i] = i;
  std::stable_sort(by_rows.begin(), by_rows.end(),
                   [&](size_t a, size_t b) { return docs[a].rows > docs[b].rows; });
  uint64_t kept_bytes = 0;
  size_t kept = 0;
  for (size_t i : by_rows) {
    if (kept == kKeptDocs) break;
    if (docs[i].size > kKeptBytes - kept_bytes) continue;
    kept_bytes += docs[i].size;
    ++kept;
    docs[i].keep = true;
  }
  std::vector<std::optional<std::string>> texts(docs.size());
  parallel::for_ranges(0, docs.size(), 16, [&](size_t lo, size_t hi) {
    std::string scratch;
    for (size_t i = lo; i != hi; ++i) {
      if (stop != nullptr && stop->load()) return;
      Result<std::string_view> text =
          apart->shard(docs[i].copy).content_view(docs[i].docid, scratch);
      if (!text.ok()) continue;
      readable.add(shards.shard(docs[i].shard).identity(), docs[i].docid);
      if (docs[i].keep) texts[i].emplace(*text);
    }
  });
  // The kept contents and their line indexes are built here, not on the pool: they then lie in
  // this thread's heap, which the prewarm puts on huge pages once done, rather than across the
  // pool threads' heaps on 4 KiB pages, of which a search's snippets would touch a few each.
  for (size_t i : by_rows) {
    if (stop != nullptr && stop->load()) return;
    if (!texts[i]) continue;
    // A copy, not a move: the text decoded on the pool lies in that thread's heap.
    auto content = std::make_shared<const query::CachedContent>(std::string(*texts[i]));
    texts[i].reset();
    (void)content->lines();  // what the rendering of a row would build
    if (!engine.keep_document(docs[i].shard, docs[i].docid, std::move(content), kKeptDocs,
                              kKeptBytes)) {
      break;
    }
  }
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

OpenPlanes open_planes(const query::Engine& engine, const std::string& model_id) {
  OpenPlanes out;
  std::shared_lock<std::shared_mutex> lock(engine.sidecars_mutex());
  const query::SidecarCache& sets = engine.sidecars();
  if (auto it = sets.planes.find(model_id); it != sets.planes.end()) {
    out.vec = it->second.sets.vec;
    out.bm25 = it->second.sets.bm25;
  } else {
    if (auto v = sets.vec.find(model_id); v != sets.vec.end()) out.vec = v->second.set;
    if (auto b = sets.bm25.find(model_id); b != sets.bm25.end()) out.bm25 = b->second.set;
  }
  return out;
}

Result<bool> plane_holds_repo(const query::Engine& engine, const std::string& model_id,
                              std::string_view repo) {
  KORVANE_ASSIGN_OR_RETURN(embed::pipeline::PlaneSets planes, engine.planes(model_id));
  const std::shared_ptr<const embed::VecSet>& set = planes.vec;
  if (set == nullptr) return false;
  for (uint32_t row : set->live_rows()) {
    const embed::VecRowMeta* meta = set->row_meta(row);
    if (meta != nullptr && meta->repo == repo) return true;
  }
  return false;
}

Result<std::vector<DocKey>> unembedded_docs(const index::ShardSet& set, const std::string& data_dir,
                                            const std::string& model_id, const OpenPlanes& open) {
  const embed::pipeline::PlaneSets previous{open.vec, open.bm25};
  return embed::pipeline::unembedded_docs(set, data_dir, model_id, &previous);
}

Result<std::vector<DocKey>> stale_docs(const index::ShardSet& set, const std::string& data_dir,
                                       const std::string& model_id, const OpenPlanes& open,
                                       const std::vector<std::string>* only) {
  const embed::pipeline::PlaneSets previous{open.vec, open.bm25};
  return embed::pipeline::stale_docs(set, data_dir, model_id, &previous, only);
}

Result<EmbedCounts> embed_stale(const index::ShardSet& set, const std::string& data_dir,
                                const std::vector<std::string>& repos,
                                const embed::EmbedderPtr& embedder, const OpenPlanes& open) {
  const embed::pipeline::PlaneSets previous{open.vec, open.bm25};
  KORVANE_ASSIGN_OR_RETURN(
      std::vector<embed::pipeline::EmbedReport> reports,
      embed::pipeline::embed_stale(set, data_dir, repos, *embedder, kMaxChars, &previous));
  return sum(reports);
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

void load_sidecars(const query::Engine& engine, const std::string& model_id,
                   const std::atomic<bool>* stop) {
  // Only the side effect counts: the sets land in the engine's sidecar cache. A set that fails
  // to load is loaded by the first query that needs it.
  Result<embed::pipeline::PlaneSets> planes = engine.planes(model_id);
  if (!planes.ok() || !planes->vec) return;
  touch_rows(*planes->vec, stop);
  // The table a search looks its rows up in, built here rather than by the first search.
  if (stop == nullptr || !stop->load()) (void)engine.row_places().of(engine, *planes->vec);
}

void learn_readable_rows(const query::Engine& engine, const std::string& model_id,
                         const std::atomic<bool>* stop) {
  Result<embed::pipeline::PlaneSets> planes = engine.planes(model_id);
  if (planes.ok() && planes->vec) learn_readable_documents(engine, *planes->vec, stop);
}

void warm_semantic_rows(const query::Engine& engine, const embed::Embedder& embedder,
                        const std::string& text) {
  // The pool a semantic_search of the default limit asks for in a current repository.
  constexpr size_t kWarmPool = 400;
  // A question's terms are looked up in the model's tables, which this question's terms alone
  // would leave mostly unread: held on huge pages with the single words' components (a copy of
  // some milliseconds, made on a thread of its own), every term's lookup finds them there, and
  // the other components mapped and read once.
  if (const auto* ri = dynamic_cast<const embed::RandomIndexingEmbedder*>(&embedder)) {
    if (embed::SnapshotPtr model = ri->hold_lookup_tables_from_now()) {
      std::optional<std::thread> t = start_job_thread("model tables", [model] {
        model->hold_tables();
        model->hold_word_components();
        model->map_components();
      });
      if (t) t->detach();
    }
  }
  Result<query::Engine::SemanticRows> found = engine.semantic_rows(
      text.empty() ? std::string("search") : text, kWarmPool, embedder, std::nullopt);
  // An engine opened after a re-index has no table of row places yet: built here, not by the
  // next search.
  if (found.ok() && found->vectors) (void)engine.row_places().of(engine, *found->vectors);
}

void inherit_sidecars(query::Engine& to, const query::Engine& from) { to.inherit_sidecars(from); }

Result<std::vector<SearchHit>> search_semantic_in(const query::Engine& engine,
                                                  const std::string& text, size_t k,
                                                  const embed::Embedder* embedder,
                                                  const std::optional<std::string>& repo) {
  if (embedder == nullptr) return Error("semantic search needs an embedder");
  return engine.search_semantic_in(text, k, *embedder, repo);
}

Result<std::vector<SearchHit>> search_semantic_first(const query::Engine& engine,
                                                     const std::string& text, size_t pool,
                                                     size_t limit, const embed::Embedder* embedder,
                                                     const std::optional<std::string>& repo,
                                                     const std::optional<std::string>& current) {
  if (embedder == nullptr) return Error("semantic search needs an embedder");
  KORVANE_ASSIGN_OR_RETURN(query::Engine::SemanticRows found,
                           engine.semantic_rows(text, pool, *embedder, repo));
  if (!found.vectors) return std::vector<SearchHit>();
  // The rows' documents (some hundreds) on the thread's scratch page, as the vector search's
  // buffers before them: the same page every call, rather than a few of the heap.
  using Doc = std::optional<query::RowDocument>;
  ScratchFrame frame;
  const std::span<std::byte> room = frame.take<std::byte>(found.rows.size() * sizeof(Doc));
  std::optional<std::pmr::monotonic_buffer_resource> on_page;
  if (!room.empty()) on_page.emplace(room.data(), room.size());
  std::pmr::vector<Doc> docs(found.rows.size(),
                             on_page ? &*on_page : std::pmr::new_delete_resource());
  query::read_row_documents(engine, *found.vectors, found.rows, docs);
  const auto shown = [](const embed::VecRowMeta& m) { return m.repo != kSessionsRepo; };
  if (!current) return query::first_row_hits(engine, docs, limit, shown);
  std::vector<SearchHit> hits = query::first_row_hits(
      engine, docs, limit,
      [&](const embed::VecRowMeta& m) { return shown(m) && m.repo == *current; });
  if (hits.size() < limit) {
    std::vector<SearchHit> others = query::first_row_hits(
        engine, docs, limit - hits.size(),
        [&](const embed::VecRowMeta& m) { return shown(m) && m.repo != *current; });
    for (SearchHit& h : others) hits.push_back(std::move(h));
  }
  return hits;
}

Result<std::vector<query::HybridHit>> search_hybrid_in(const query::Engine& engine,
                                                       const std::string& text, size_t k,
                                                       const embed::Embedder* embedder,
                                                       query::FusionAlgo fusion,
                                                       const std::optional<std::string>& repo) {
  if (embedder == nullptr) return Error("hybrid search needs an embedder");
  return engine.search_hybrid_in(text, k, *embedder, fusion, repo);
}

Result<std::vector<query::HybridHit>> search_hybrid_reranked(
    const query::Engine& engine, const std::string& text, size_t k, const embed::Embedder* embedder,
    const embed::Reranker* reranker, query::FusionAlgo fusion,
    const std::optional<std::string>& repo) {
  if (embedder == nullptr) return Error("hybrid search needs an embedder");
  if (reranker == nullptr) return Error("reranking needs a reranker");
  return engine.search_hybrid_fused_reranked(text, k, *embedder, *reranker, fusion, repo);
}

}  // namespace korvane::mcp::semantic
