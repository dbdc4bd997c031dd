// The embedding cache: a run's worth of puts (full vectors of 1024 floats, and seen-only keys),
// loading a cache of 20,000 vectors and reading them back one by one, as a re-run does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/temp_dir.h"
#include "embed/embed_cas.h"

namespace {

using korvane::TempDir;
using korvane::embed::EmbedCas;

constexpr size_t kDim = 1024;

EmbedCas::Key key_of(uint64_t i) {
  EmbedCas::Key k{};
  uint64_t mixed = i * 0x9e3779b97f4a7c15ull;
  std::memcpy(k.data(), &mixed, 8);
  std::memcpy(k.data() + 8, &i, 8);
  return k;
}

// `n` full vectors put and flushed into a fresh cache.
void BM_PutFullVectors(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<float> v(kDim, 0.5f);
  for (auto _ : state) {
    TempDir dir("embcas-bench");
    {
      EmbedCas cas = EmbedCas::open_mode(dir.path(), "m", false);
      for (size_t i = 0; i < n; ++i) cas.put(key_of(i), v);
      cas.flush();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * int64_t(20 + 4 * kDim));
}
BENCHMARK(BM_PutFullVectors)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_PutSeenKeys(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  for (auto _ : state) {
    TempDir dir("embcas-bench");
    {
      EmbedCas cas = EmbedCas::open_mode(dir.path(), "m", true);
      for (size_t i = 0; i < n; ++i) cas.put(key_of(i), {});
      cas.flush();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_PutSeenKeys)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Opening a filled cache and getting every vector back (a re-run where nothing changed).
void BM_LoadAndGetEvery(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  TempDir dir("embcas-bench");
  {
    std::vector<float> v(kDim, 0.25f);
    EmbedCas cas = EmbedCas::open_mode(dir.path(), "m", false);
    for (size_t i = 0; i < n; ++i) cas.put(key_of(i), v);
  }
  for (auto _ : state) {
    EmbedCas cas = EmbedCas::open_mode(dir.path(), "m", false);
    size_t hits = 0;
    for (size_t i = 0; i < n; ++i) hits += cas.get(key_of(i)).has_value();
    if (hits != n) state.SkipWithError("a vector was missed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_LoadAndGetEvery)->Arg(20000)->Unit(benchmark::kMillisecond);

// Loading a seen-only cache of a million keys and asking for each.
void BM_LoadSeenAndContains(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  TempDir dir("embcas-bench");
  {
    EmbedCas cas = EmbedCas::open_mode(dir.path(), "m", true);
    for (size_t i = 0; i < n; ++i) cas.put(key_of(i), {});
  }
  for (auto _ : state) {
    EmbedCas cas = EmbedCas::open_mode(dir.path(), "m", true);
    size_t hits = 0;
    for (size_t i = 0; i < n; ++i) hits += cas.contains(key_of(i));
    if (hits != n) state.SkipWithError("a key was missed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_LoadSeenAndContains)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
