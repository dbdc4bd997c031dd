#include "app/search_commands.h"

#include <algorithm>
#include <cstdio>

#include "app/embedder_selection.h"
#include "app/hit_json.h"
#include "app/index_stats.h"
#include "app/open_index.h"
#include "app/printers.h"
#include "app/search_cut.h"
#include "core/quoting.h"
#include "embed/pipeline_planes.h"
#include "query/engine.h"
#include "query/hybrid_fusion.h"
#include "query/query.h"

namespace korvane::app {
namespace {

bool g_keep_index = false;
// The index a search kept for the process's end; never freed.
const query::Engine* g_kept_index = nullptr;

void print_chunk_hits(const std::vector<SearchHit>& hits, bool json) {
  if (json) {
    Json j = Json::object();
    j["hits"] = hits_to_json(hits);
    print_out(dump_json(j) + "\n");
  } else {
    print_hits(hits);
  }
}

void print_fused_hits(const std::vector<query::HybridHit>& hits, query::FusionAlgo fusion,
                      bool json) {
  if (json) {
    Json j = Json::object();
    j["hits"] = hybrid_hits_to_json(hits);
    print_out(dump_json(j) + "\n");
    return;
  }
  std::vector<HybridHitView> views;
  views.reserve(hits.size());
  for (const query::HybridHit& h : hits) {
    views.push_back({h.hit, h.rrf, h.lex_rank, h.bm25_rank, h.sem_rank, h.rerank_score});
  }
  print_out(format_hybrid_hits(views, query::fusion_algo_name(fusion)));
}

Status run_lexical(const query::Engine& engine, const SearchCmd& cmd, size_t limit) {
  KORVANE_ASSIGN_OR_RETURN(query::Query q, query::parse(cmd.query));
  query::SearchResult result =
      engine.search_with_cap_lines(q, limit, query::kDefaultMaxDocs, /*cap_lines=*/1);
  // A document that cannot be read may have held hits: say which, rather than answer without it.
  if (result.unreadable) return std::move(*result.unreadable);
  if (cmd.json) {
    print_out(dump_json(search_result_to_json(result)) + "\n");
  } else {
    print_hits(result.hits);
    if (result.truncated) {
      print_out("(results truncated; " + search_cut_note(result, "--limit") + ")\n");
    }
  }
  if (result.out_of_time) {
    std::fflush(stdout);
    const std::string note =
        "verification stopped after " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(query::kVerifyTimeBudget).count()) +
        " s: the pattern is too costly to check every candidate; the results are incomplete "
        "(a literal in the query, or a narrower pattern, makes it cheaper)\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
  }
  return ok_status();
}

// Tells on standard error that `model` has no vector plane in the index (or, for the BM25 mode,
// no BM25 plane), so that the semantic and BM25 modes find nothing, and how to make them.
// Nothing when the planes are there.
Status note_missing_vectors(const query::Engine& engine, const SearchCmd& cmd,
                            const std::string& data_dir, std::string_view model, bool bm25) {
  // The planes as the searches read them: a segment a writer has not published (a first `embed`
  // killed half way) holds no rows yet.
  KORVANE_ASSIGN_OR_RETURN(embed::pipeline::PlaneSets planes, engine.planes(model));
  std::string_view missing;
  if (planes.vec == nullptr) {
    missing = bm25 && embed::pipeline::plane_exists(data_dir, model) ? "BM25 rows" : "vectors";
  } else if (bm25 && planes.bm25 == nullptr) {
    missing = "BM25 rows";
  }
  if (missing.empty()) return ok_status();
  std::string how = "korvane embed";
  if (cmd.embedder) how += " --embedder " + shell_word(*cmd.embedder);
  how += " --data-dir " + shell_word(data_dir);
  std::string note = "no " + std::string(missing) + " for the model " + debug_quote(model) +
                     " in this index; make them with: " + how + "\n";
  std::fflush(stdout);
  std::fwrite(note.data(), 1, note.size(), stderr);
  return ok_status();
}

}  // namespace

Status run_search(const SearchCmd& cmd, const std::string& data_dir) {
  KORVANE_TRY_STATUS(query::check_query_length(cmd.query));
  // "bm25" is recognised before the other modes: the rerank and fusion arguments are not looked
  // at.
  const bool bm25 = cmd.mode == query::kBm25ModeName;
  query::SearchMode mode = query::SearchMode::kLexical;
  query::FusionAlgo fusion = query::FusionAlgo::kRrf;
  if (!bm25) {
    KORVANE_ASSIGN_OR_RETURN(mode, query::parse_search_mode(cmd.mode));
    if (cmd.rerank && mode != query::SearchMode::kHybrid) {
      return Error::invalid_input("--rerank requires --mode hybrid");
    }
    KORVANE_ASSIGN_OR_RETURN(fusion, query::parse_fusion_algo(cmd.fusion));
    if (mode != query::SearchMode::kHybrid && fusion == query::FusionAlgo::kCombMnz) {
      return Error::invalid_input("--fusion requires --mode hybrid");
    }
  }
  const bool lexical = !bm25 && mode == query::SearchMode::kLexical;
  // Every mode refuses a pattern that does not compile, the lexical one through its parse.
  KORVANE_TRY_STATUS(query::check_patterns(cmd.query));
  // The other arguments the chosen mode reads: an unknown embedder name, and weights for the
  // hybrid fusion that KORVANE_FUSE_WEIGHTS cannot give.
  if (!lexical) KORVANE_TRY_STATUS(selected_model_id(cmd.embedder));
  if (!bm25 && mode == query::SearchMode::kHybrid)
    KORVANE_TRY_STATUS(query::check_fusion_weights_env());

  auto opened = open_index(data_dir);
  if (!opened.ok()) return std::move(opened).error();
  // A process that searches once reads the lists' lengths through the shards' files.
  (*opened)->read_lengths_through_files(g_keep_index);
  const query::Engine& engine = **opened;
  size_t limit = cmd.limit > SIZE_MAX ? SIZE_MAX : size_t(cmd.limit);
  if (lexical) {
    Status status = run_lexical(engine, cmd, limit);
    if (g_keep_index && !g_kept_index) g_kept_index = opened->release();
    return status;
  }

  KORVANE_ASSIGN_OR_RETURN(embed::EmbedderPtr embedder, select_embedder(cmd.embedder, data_dir));
  // The repository a repo: word of the query names, matched exactly by every leg.
  std::optional<std::string> scope = engine.repo_scope(cmd.query);
  if (bm25) {
    KORVANE_ASSIGN_OR_RETURN(std::vector<SearchHit> hits,
                             engine.search_bm25_in(cmd.query, limit, embedder->model_id(), scope));
    // A damaged document or list the search met was left out of its hits: say so instead.
    if (std::optional<Error> damage = engine.shards().lookup_damage()) return std::move(*damage);
    print_chunk_hits(hits, cmd.json);
    if (hits.empty())
      return note_missing_vectors(engine, cmd, data_dir, embedder->model_id(), true);
    return ok_status();
  }
  if (mode == query::SearchMode::kSemantic) {
    KORVANE_ASSIGN_OR_RETURN(std::vector<SearchHit> hits,
                             engine.search_semantic_in(cmd.query, limit, *embedder, scope));
    if (std::optional<Error> damage = engine.shards().lookup_damage()) return std::move(*damage);
    print_chunk_hits(hits, cmd.json);
    if (hits.empty()) {
      return note_missing_vectors(engine, cmd, data_dir, embedder->model_id(), false);
    }
    return ok_status();
  }
  std::vector<query::HybridHit> hits;
  if (cmd.rerank) {
    KORVANE_ASSIGN_OR_RETURN(embed::RerankerPtr reranker, select_reranker());
    KORVANE_ASSIGN_OR_RETURN(hits, engine.search_hybrid_fused_reranked(cmd.query, limit, *embedder,
                                                                       *reranker, fusion, scope));
  } else {
    KORVANE_ASSIGN_OR_RETURN(hits,
                             engine.search_hybrid_in(cmd.query, limit, *embedder, fusion, scope));
  }
  if (std::optional<Error> damage = engine.shards().lookup_damage()) return std::move(*damage);
  print_fused_hits(hits, fusion, cmd.json);
  return ok_status();
}

void keep_index_until_exit(bool on) { g_keep_index = on; }
bool index_kept_until_exit() { return g_kept_index != nullptr; }

Status run_stats(const StatsCmd& cmd, const std::string& data_dir) {
  // Every shard is read whole here: damage a lookup cannot see (a changed key in a map) is found.
  KORVANE_ASSIGN_OR_RETURN(EngineStats stats, checked_stats(data_dir));
  if (cmd.json) {
    print_out(engine_stats_pretty(stats) + "\n");
  } else {
    print_stats(stats);
  }
  return ok_status();
}

}  // namespace korvane::app
