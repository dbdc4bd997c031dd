// Opening the shards of a data folder and answering one query, in process: what a fresh
// `korvane search` spends after start-up.
//
//   open_search_bench DATA_DIR [QUERY]
//       DATA_DIR is a data folder that `korvane index` filled (its shards/ is opened); QUERY
//       defaults to a selective identifier.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "query/engine.h"
#include "query/query.h"

namespace {

std::string g_dir;
std::string g_query = "pthread_mutex_timedlock";

void BM_OpenAndSearch(benchmark::State& state) {
  auto q = korvane::query::parse(g_query);
  if (!q.ok()) {
    state.SkipWithError("query does not parse");
    return;
  }
  size_t hits = 0, shards = 0;
  for (auto _ : state) {
    auto engine = korvane::query::Engine::open(g_dir);
    if (!engine.ok()) {
      state.SkipWithError(engine.error().to_string().c_str());
      return;
    }
    auto r = (*engine)->search_with_cap_lines(*q, 50, korvane::query::kDefaultMaxDocs, 1);
    hits = r.hits.size();
    shards = (*engine)->shards().size();
  }
  state.counters["hits"] = double(hits);
  state.counters["shards"] = double(shards);
}
BENCHMARK(BM_OpenAndSearch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: open_search_bench DATA_DIR [QUERY]\n");
    return 2;
  }
  g_dir = argv[1];
  if (argc > 2) g_query = argv[2];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
