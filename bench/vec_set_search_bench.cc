// The exact-rescore search of a vector set as a server runs it: the set of a data directory's
// model (KORVANE_BENCH_DATA, default /tmp/korvane-bench-sem-data, built by `korvane index` and
// `korvane embed`), its rows held in memory, asked for the pool a semantic_search of the default
// limit asks for (400 rows) with rows of the set as questions. "Cold" runs evict the caches
// between searches by reading 64 MiB, as other processes do while a server sits idle.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "embed/vec_set.h"

namespace {

using namespace korvane;
using namespace korvane::embed;

const VecSet* bench_set() {
  static std::optional<VecSet> set = [] {
    const char* e = std::getenv("KORVANE_BENCH_DATA");
    const std::string vec = std::string(e ? e : "/tmp/korvane-bench-sem-data") + "/vec";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vec, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".vrvec") continue;
      auto r = VecSet::reopen(nullptr, vec, name.substr(0, name.find('.')));
      if (!r.ok() || !*r) continue;
      for (size_t i = 0; i < (*r)->segment_count(); ++i) {
        (void)(*r)->segment(i)->hold_rows_in_memory(1ull << 30);
      }
      return std::move(*r);
    }
    return std::optional<VecSet>();
  }();
  return set ? &*set : nullptr;
}

std::vector<std::vector<float>> questions(const VecSet& set, size_t n) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t g = uint32_t(rng() % set.total_rows());
    size_t seg = 0;
    while (seg + 1 < set.segment_count() && set.segment_start(seg + 1) <= g) ++seg;
    out.push_back(set.segment(seg)->row_vector(g - set.segment_start(seg)));
  }
  return out;
}

// The set, or null with the benchmark skipped.
const VecSet* bench_set(benchmark::State& state) {
  const VecSet* set = bench_set();
  if (set == nullptr) state.SkipWithError("no vector set under KORVANE_BENCH_DATA");
  return set;
}

void evict() {
  static std::vector<uint8_t> junk(64 << 20, 1);
  uint64_t sum = 0;
  for (size_t i = 0; i < junk.size(); i += 64) sum += junk[i]++;
  benchmark::DoNotOptimize(sum);
}

void BM_SearchPool(benchmark::State& state) {
  const VecSet* set = bench_set(state);
  if (set == nullptr) return;
  const bool cold = state.range(0) != 0;
  const auto qs = questions(*set, 64);
  size_t i = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(set->search(qs[i++ % qs.size()], 400));
  }
}
BENCHMARK(BM_SearchPool)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The two steps of the first segment's search alone: the prefilter keeping the candidates of a
// 400-row pool, and their exact rescore.
void BM_Prefilter(benchmark::State& state) {
  const VecSet* set = bench_set(state);
  if (set == nullptr) return;
  const VecIndex& seg = *set->segment(0);
  const auto qs = questions(*set, 64);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        seg.nearest(qs[i++ % qs.size()], 3200, set->segment_tombs(0), nullptr, nullptr));
  }
}
BENCHMARK(BM_Prefilter)->Unit(benchmark::kMicrosecond);

void BM_Rescore(benchmark::State& state) {
  const VecSet* set = bench_set(state);
  if (set == nullptr) return;
  const VecIndex& seg = *set->segment(0);
  const auto qs = questions(*set, 64);
  std::vector<std::vector<PrefilterCandidate>> cands;
  for (const auto& q : qs)
    cands.push_back(seg.nearest(q, 3200, set->segment_tombs(0), nullptr, nullptr));
  size_t i = 0;
  for (auto _ : state) {
    const size_t at = i++ % qs.size();
    state.PauseTiming();
    std::vector<PrefilterCandidate> c = cands[at];
    if (state.range(0) != 0) evict();
    state.ResumeTiming();
    benchmark::DoNotOptimize(seg.rescore(qs[at], c));
  }
}
BENCHMARK(BM_Rescore)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
