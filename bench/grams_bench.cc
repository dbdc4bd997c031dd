// Trigram extraction and posting decoding on real source files (the machine's /usr/include).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/bench_corpus.h"
#include "core/grams.h"
#include "types/codec.h"

namespace {

// The list is a function-local static, so the files are read on the first call and shared by every
// later run in the process; BM_Extract makes that call before its timed loop, so reading is not
// timed. The second argument is 64u << 20 = 67,108,864.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> files =
      korvane::bench::read_tree("/usr/include", 64u << 20);
  return files;
}

void BM_Extract(benchmark::State& state) {
  const auto& files = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      auto g = korvane::grams::extract(f);
      benchmark::DoNotOptimize(g.data());
      // The byte count grows across every iteration, so SetBytesProcessed reports total throughput
      // over the whole run.
      bytes += f.size();
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);

void BM_DecodePostings(benchmark::State& state) {
  std::vector<uint32_t> ids;
  // The ids are strictly increasing, with gaps alternating 4 and 2: i = 0, 1, 2, 3 gives 0, 4, 6,
  // 10.
  for (uint32_t i = 0; i < 1000000; ++i) ids.push_back(i * 3 + (i & 1));
  std::string stream = korvane::codec::encode_doc_postings(ids);
  for (auto _ : state) {
    // A new cursor each iteration decodes the whole stream from its start.
    korvane::codec::PostingCursor c(korvane::as_bytes(stream));
    uint64_t sum = 0;
    while (auto id = c.next_docid()) sum += *id;
    benchmark::DoNotOptimize(sum);
  }
  // Items are iterations times 1,000,000 ids decoded.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ids.size()));
}
BENCHMARK(BM_DecodePostings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
