// First indexing of a large git repository, cold (empty extraction cache) and warm (every
// document a cache hit), in MB/s and files/s of indexed content, with the process's peak RSS.
//
// The repository is KORVANE_BENCH_REPO when set; otherwise a git repository made once from a
// copy of the machine's /usr/include under the system temporary folder and kept for later runs.
// Run one benchmark per process (--benchmark_filter) to read each one's peak RSS.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ingest/cas.h"
#include "ingest/extract.h"
#include "ingest/head_listing.h"
#include "ingest/index_repo.h"

namespace {

namespace fs = std::filesystem;
using korvane::ingest::index_repo;
using korvane::ingest::IndexReport;
namespace cas = korvane::ingest::cas;

std::string bench_repo() {
  if (const char* env = std::getenv("KORVANE_BENCH_REPO")) return env;
  fs::path repo = fs::temp_directory_path() / "korvane-bench" / "usr-include";
  if (!fs::exists(repo / ".git")) {
    fs::remove_all(repo);
    fs::create_directories(repo);
    std::string cmd = "cd '" + repo.string() +
                      "' && cp -a /usr/include/. . && git init -q -b main . && git add -A && "
                      "GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b "
                      "GIT_COMMITTER_EMAIL=b@b git commit -q -m snapshot >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not build %s\n", cmd.c_str());
  }
  return repo.string();
}

std::string fresh_dir(const char* tag) {
  fs::path dir = fs::temp_directory_path() / "korvane-bench" / (std::string(tag) + "-XXXXXX");
  std::string tmpl = dir.string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

double peak_rss_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, uint64_t bytes, uint64_t files, const IndexReport& last) {
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(files));
  state.counters["files"] = double(last.added);
  state.counters["MB"] = double(last.bytes) / 1e6;
  state.counters["cas_hits"] = double(last.cas_hits);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// Every iteration indexes into an empty data folder: nothing comes from the cache.
void BM_FirstIndexCold(benchmark::State& state) {
  std::string repo = bench_repo();
  uint64_t bytes = 0, files = 0;
  IndexReport last;
  for (auto _ : state) {
    state.PauseTiming();
    std::string data = fresh_dir("cold");
    auto cache = cas::Cas::open(data + "/cas");
    state.ResumeTiming();
    auto r = index_repo(repo, "bench", data, *cache);
    state.PauseTiming();
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    bytes += r->bytes;
    files += r->added;
    last = *r;
    fs::remove_all(data);
    state.ResumeTiming();
  }
  report(state, bytes, files, last);
}
BENCHMARK(BM_FirstIndexCold)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The cache is filled once; every timed iteration indexes the same content under a new name
// with every document a cache hit.
void BM_FirstIndexWarm(benchmark::State& state) {
  std::string repo = bench_repo();
  std::string data = fresh_dir("warm");
  auto cache = cas::Cas::open(data + "/cas");
  auto seed = index_repo(repo, "seed", data, *cache);
  if (!seed.ok()) {
    state.SkipWithError(seed.error().to_string().c_str());
    return;
  }
  uint64_t bytes = 0, files = 0, n = 0;
  IndexReport last;
  for (auto _ : state) {
    auto r = index_repo(repo, "warm" + std::to_string(n++), data, *cache);
    state.PauseTiming();
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    bytes += r->bytes;
    files += r->added;
    last = *r;
    fs::remove_all(data + "/shards");  // keep the folder small; the cache stays
    state.ResumeTiming();
  }
  report(state, bytes, files, last);
  fs::remove_all(data);
}
BENCHMARK(BM_FirstIndexWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The git side alone: open, HEAD, tree listing, object headers and every blob read.
void BM_ListAndReadBlobs(benchmark::State& state) {
  std::string path = bench_repo();
  uint64_t bytes = 0, files = 0;
  for (auto _ : state) {
    auto repo = korvane::ingest::GitRepo::open(path);
    auto h = korvane::ingest::head(*repo);
    auto listed = korvane::ingest::tree_files(*repo, h->tree);
    for (const auto& f : *listed) {
      auto header = repo->read_header(f.id);
      benchmark::DoNotOptimize(header->size);
    }
    files += listed->size();
    auto blobs = korvane::ingest::read_all(*repo, std::move(*listed));
    for (const auto& b : *blobs) bytes += b.content.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(files));
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ListAndReadBlobs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Document extraction alone with every document in the cache: hash, cache read and decode.
void BM_ExtractDocsWarm(benchmark::State& state) {
  std::string path = bench_repo();
  auto repo = korvane::ingest::GitRepo::open(path);
  auto h = korvane::ingest::head(*repo);
  auto blobs = korvane::ingest::read_all(*repo, *korvane::ingest::tree_files(*repo, h->tree));
  std::string data = fresh_dir("extract");
  auto cache = cas::Cas::open(data + "/cas");
  korvane::ingest::extract_docs(*blobs, *cache);  // fills the cache
  uint64_t bytes = 0, files = 0, hits = 0;
  for (auto _ : state) {
    auto docs = korvane::ingest::extract_docs(*blobs, *cache);
    for (const auto& d : docs) {
      bytes += d.content.size();
      hits += d.cached;
    }
    files += docs.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(files));
  state.counters["hit_ratio"] = files ? double(hits) / double(files) : 0;
  fs::remove_all(data);
}
BENCHMARK(BM_ExtractDocsWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
