// The random-indexing embedder on real code: the chunks of the C headers of Debian's libc6-dev
// (found through dpkg), cut as the embedding pipeline cuts them.
//
// Before the timings, the program prints the neighbours that query expansion finds for a few
// identifiers after learning from those chunks (a quality check by eye: uint32 should meet the
// other fixed-width integers, ntohs its byte-order siblings, and so on).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "core/parallel.h"
#include "core/temp_dir.h"
#include "embed/rimodel.h"
#include "embed/rindex_embedder.h"
#include "symbols/chunking.h"
#include "types/lang.h"

namespace korvane {
namespace {

using embed::RandomIndexingEmbedder;

// Upper bound handed to symbols::chunks for each chunk.
constexpr size_t kMaxChars = 1200;

// Lists the files of the libc6-dev package through dpkg, keeping lines ending in .h; if popen
// fails or dpkg prints nothing (its stderr is discarded), the corpus is empty.
std::vector<std::string> libc_header_paths() {
  std::vector<std::string> out;
  FILE* p = ::popen("dpkg -L libc6-dev 2>/dev/null", "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.size() > 2 && s.ends_with(".h")) out.push_back(s);
  }
  ::pclose(p);
  return out;
}

// Built once, on first call, from every listed header and shared by print_quality and all
// benchmarks; each header is chunked by the language its path implies.
const std::vector<std::string>& chunks() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const std::string& path : libc_header_paths()) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      for (auto& c : symbols::chunks(lang_from_path(path), path, ss.str(), kMaxChars)) {
        out.push_back(std::move(c.text));
      }
    }
    return out;
  }();
  return all;
}

// CPU seconds of the whole process (every thread): with the machine shared, wall-clock times
// swing with the load, this does not.
double process_cpu_seconds() {
  // User and system time summed; seconds and microseconds are added separately, so 1 s 900000 us
  // plus 0 s 200000 us gives 1 + 1.1 = 2.1 s.
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

size_t chunk_bytes() {
  size_t n = 0;
  for (const std::string& c : chunks()) n += c.size();
  return n;
}

// One embedder that has learned from every chunk, shared by the benchmarks that only read.
struct Trained {
  // Declared before e so the folder exists when the constructor opens the embedder in it.
  TempDir dir{"korvane-rindex-bench"};
  RandomIndexingEmbedder::Ptr e;
  Trained() {
    e = *RandomIndexingEmbedder::open(dir.path());
    (void)e->observe(chunks());
  }
};
Trained& trained() {
  // Allocated once and never deleted, so it lives until process exit.
  static Trained* t = new Trained();
  return *t;
}

// Trains the shared embedder as a side effect, so main calls it before any benchmark runs; each
// word's line lists the (term, cosine) pairs nearest_many returns for it.
void print_quality() {
  Trained& t = trained();
  std::printf("libc6-dev headers: %zu chunks, %zu bytes; vocabulary %zu terms\n", chunks().size(),
              chunk_bytes(), t.e->with_model([](const embed::Model& m) { return m.vocab.len(); }));
  const std::vector<std::string> words = {"uint32", "ntohs", "strcpy", "read", "cos", "fopen"};
  auto lists = t.e->with_model([&](const embed::Model& m) { return m.nearest_many(words); });
  for (size_t i = 0; i < words.size(); ++i) {
    std::printf("  %-8s", words[i].c_str());
    for (const auto& [term, cos] : lists[i]) std::printf("  %s (%.3f)", term.c_str(), cos);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// A new embedder per iteration, opened while timing is paused, so only learning from all chunks is
// timed; cpu collects process CPU time of just the observe calls.
void BM_Observe(benchmark::State& state) {
  const auto& cs = chunks();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir("korvane-rindex-bench");
    auto e = *RandomIndexingEmbedder::open(dir.path());
    state.ResumeTiming();
    double c0 = process_cpu_seconds();
    benchmark::DoNotOptimize(e->observe(cs));
    cpu += process_cpu_seconds() - c0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk_bytes()));
  // Throughput per CPU-second of all threads together (times 8 for eight idle cores).
  state.counters["MB_per_cpu_s"] = double(state.iterations()) * double(chunk_bytes()) / cpu / 1e6;
  state.counters["chunks"] = double(cs.size());
}
BENCHMARK(BM_Observe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbedOneThread(benchmark::State& state) {
  Trained& t = trained();
  const auto& cs = chunks();
  // At most the first 4,000 chunks; the span views them without copying.
  const size_t n = std::min<size_t>(cs.size(), 4000);
  std::span<const std::string> batch(cs.data(), n);
  // embed runs inside an arena built with 1, and CPU time is counted around that call only.
  parallel::Arena arena(1);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = process_cpu_seconds();
    arena.execute([&] { benchmark::DoNotOptimize(t.e->embed(batch)); });
    cpu += process_cpu_seconds() - c0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["chunks_per_cpu_s"] = double(state.iterations()) * double(n) / cpu;
}
BENCHMARK(BM_EmbedOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// A model file of 250,000 terms with 64 components each, written once.
struct BigModel {
  TempDir dir{"korvane-rindex-bench"};
  std::string path;
  BigModel() {
    path = dir.path() + "/sem/rindex-v2.rimodel";
    // Fixed seed, so every run writes the same model.
    std::mt19937 rng(7);
    std::vector<std::string> terms;
    std::vector<std::vector<embed::Comp>> comps(250000);
    for (size_t i = 0; i < comps.size(); ++i) {
      terms.push_back("term" + std::to_string(i));
      // Dimensions rise by random steps of 1 to 48 below 2048, stopping at 64 components; each
      // value lies in -1.000..1.000 in steps of 0.001 (rng() % 2001 - 1000, over 1000).
      for (uint32_t d = 0; d < 2048 && comps[i].size() < 64; d += 1 + rng() % 48) {
        comps[i].push_back({d, float(int(rng() % 2001) - 1000) / 1000.0f});
      }
    }
    std::vector<embed::EntryRef> refs;
    // Each entry gets 2 + i % 50, a value from 2 to 51.
    for (size_t i = 0; i < terms.size(); ++i)
      refs.push_back({terms[i], uint32_t(2 + i % 50), comps[i]});
    // Sorted by term as strings, so term10 precedes term2.
    std::sort(refs.begin(), refs.end(), [](auto& a, auto& b) { return a.term < b.term; });
    (void)embed::Snapshot::write(path, 2048, 1000000, refs);
  }
};
BigModel& big() {
  static BigModel* b = new BigModel();
  return *b;
}

void BM_OpenBigModel(benchmark::State& state) {
  BigModel& b = big();
  for (auto _ : state) {
    // Times the open alone; the result is kept from being optimised away but not used.
    auto e = RandomIndexingEmbedder::open(b.dir.path());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_OpenBigModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExpandColdBigModel(benchmark::State& state) {
  BigModel& b = big();
  for (auto _ : state) {
    state.PauseTiming();
    // Opening is paused, so the timed part is the first expansion on a freshly opened model.
    auto e = *RandomIndexingEmbedder::open(b.dir.path());
    state.ResumeTiming();
    benchmark::DoNotOptimize(e->expand_query("term17 term4242 term99999"));
  }
}
BENCHMARK(BM_ExpandColdBigModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExpandCachedBigModel(benchmark::State& state) {
  BigModel& b = big();
  // One untimed expansion follows, so the loop times repeats of the same query on the same
  // embedder.
  auto e = *RandomIndexingEmbedder::open(b.dir.path());
  (void)e->expand_query("term17 term4242 term99999");
  for (auto _ : state) benchmark::DoNotOptimize(e->expand_query("term17 term4242 term99999"));
}
BENCHMARK(BM_ExpandCachedBigModel)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveBigModel(benchmark::State& state) {
  BigModel& b = big();
  auto e = *RandomIndexingEmbedder::open(b.dir.path());
  const auto& cs = chunks();
  std::vector<std::string> some(cs.begin(), cs.begin() + std::min<size_t>(cs.size(), 500));
  for (auto _ : state) {
    // Each iteration first learns from up to 500 chunks untimed, then only save_now is timed; five
    // iterations in all.
    state.PauseTiming();
    (void)e->observe(some);
    state.ResumeTiming();
    benchmark::DoNotOptimize(e->save_now());
  }
}
BENCHMARK(BM_SaveBigModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  // Runs before benchmark flags are parsed, so the quality printout and the training it needs come
  // first on every run.
  korvane::print_quality();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
