#include "app/search_commands.h"

#include "app/hit_json.h"
#include "app/index_stats.h"
#include "app/printers.h"
#include "query/engine.h"
#include "query/query.h"

namespace korvane::app {

Status run_search(const SearchCmd& cmd, const std::string& data_dir) {
  if (cmd.mode == "bm25") {
    // The BM25 mode searches the segments of an embedder's model; neither exists in this build.
    return Error("search mode 'bm25' is not available yet in this build");
  }
  KORVANE_ASSIGN_OR_RETURN(query::SearchMode mode, query::parse_search_mode(cmd.mode));
  if (cmd.rerank && mode != query::SearchMode::kHybrid) {
    return Error::invalid_input("--rerank requires --mode hybrid");
  }
  KORVANE_ASSIGN_OR_RETURN(query::FusionAlgo fusion, query::parse_fusion_algo(cmd.fusion));
  if (mode != query::SearchMode::kHybrid && fusion == query::FusionAlgo::kCombMnz) {
    return Error::invalid_input("--fusion requires --mode hybrid");
  }
  if (mode != query::SearchMode::kLexical) {
    return Error("search mode '" + std::string(query::search_mode_name(mode)) +
                 "' is not available yet in this build");
  }

  auto engine = query::Engine::open(data_dir);
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  KORVANE_ASSIGN_OR_RETURN(query::Query q, query::parse(cmd.query));
  size_t limit = cmd.limit > SIZE_MAX ? SIZE_MAX : size_t(cmd.limit);
  query::SearchResult result =
      (*engine)->search_with_cap_lines(q, limit, query::kDefaultMaxDocs, /*cap_lines=*/1);
  // A document that cannot be read may have held hits: say which, rather than answer without it.
  if (result.unreadable) return std::move(*result.unreadable);
  if (cmd.json) {
    print_out(dump_json(search_result_to_json(result)) + "\n");
  } else {
    print_hits(result.hits);
    if (result.truncated) print_out("(results truncated)\n");
  }
  return ok_status();
}

Status run_stats(const StatsCmd& cmd, const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(EngineStats stats, merged_stats(data_dir));
  if (cmd.json) {
    print_out(engine_stats_pretty(stats) + "\n");
  } else {
    print_stats(stats);
  }
  return ok_status();
}

}  // namespace korvane::app
