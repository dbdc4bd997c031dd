// Vector segments: the sign-bit scan of int8 rows (version 3) and the graph walk of f32 rows
// (version 2, over an hnswlib graph cached under /tmp) against exact double-precision ground
// truth, hnswlib's own search on the same graph, segment writing and opening, and BM25 latency.
// Data: uniform random or clustered unit vectors, and random-indexing vectors of /usr/include
// header chunks. Sizes follow KORVANE_BENCH_ROWS (default 100000). Counters: recall@10 (and
// for the scan what its prefilter allows), p50/p95 wall and p50 CPU time in µs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "bench/bench_corpus.h"
#include "core/file_util.h"
#include "core/parallel.h"
#include "core/temp_dir.h"
#include "embed/bm25_set.h"
#include "embed/dot_kernels.h"
#include "embed/hnsw_export_testing.h"
#include "embed/rindex_embedder.h"
#include "embed/vec_index.h"
#include "symbols/chunking.h"
#include "types/lang.h"

namespace {

using namespace korvane;
using namespace korvane::embed;
using Clock = std::chrono::steady_clock;

size_t bench_rows() {
  const char* e = std::getenv("KORVANE_BENCH_ROWS");
  return e ? size_t(std::strtoull(e, nullptr, 10)) : 100000;
}

constexpr size_t kQueries = 100;
constexpr size_t kK = 10;

std::vector<float> make_vectors(size_t n, size_t dim, bool clustered, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> centres(clustered ? 200 : 0, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = nd(rng);
  }
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    float* v = out.data() + i * dim;
    const std::vector<float>* c = clustered ? &centres[rng() % centres.size()] : nullptr;
    double norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      v[j] = (c ? (*c)[j] : 0.0f) + (c ? 0.35f : 1.0f) * nd(rng);
      norm += double(v[j]) * v[j];
    }
    for (size_t j = 0; j < dim; ++j) v[j] = float(v[j] / std::sqrt(norm));
  }
  return out;
}

struct Dataset {
  size_t n, dim;
  std::vector<float> rows, queries;
  std::vector<std::vector<uint32_t>> truth;  // exact top 10 per query, double precision
};

enum Kind { kUniform = 0, kClustered = 1, kRandomIndexing = 2 };

// Chunks of the headers below /usr/include (files in a fixed shuffled order, cut as the
// embedding pipeline cuts them) embedded by the random-indexing embedder after it has learned
// from all of them: `n` rows and kQueries held-out chunks as queries.
std::vector<float> rindex_vectors(size_t n) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!ec && it->is_regular_file(ec) && it->path().extension() == ".h") {
      paths.push_back(it->path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::shuffle(paths.begin(), paths.end(), std::mt19937(5));
  std::vector<std::string> texts;
  for (const std::string& path : paths) {
    if (texts.size() >= n + kQueries) break;
    auto bytes = read_file(path);
    if (!bytes.ok()) continue;
    for (auto& c : symbols::chunks(lang_from_path(path), path, *bytes, 1200)) {
      texts.push_back(std::move(c.text));
    }
  }
  texts.resize(std::min(texts.size(), n + kQueries));
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  (void)e->observe(texts);
  auto vs = *e->embed(texts);
  std::vector<float> out;
  out.reserve(vs.size() * kRiDim);
  for (const auto& v : vs) out.insert(out.end(), v.begin(), v.end());
  return out;
}

const Dataset& dataset(size_t dim, Kind kind) {
  static std::map<std::pair<size_t, Kind>, Dataset> cache;
  auto key = std::make_pair(dim, kind);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Dataset d{bench_rows(), dim, {}, {}, {}};
  // Queries come from the same distribution as the rows (the last kQueries vectors drawn).
  d.rows = kind == kRandomIndexing ? rindex_vectors(d.n)
                                   : make_vectors(d.n + kQueries, dim, kind == kClustered, 1);
  d.n = d.rows.size() / dim - kQueries;
  d.queries.assign(d.rows.begin() + ptrdiff_t(d.n * dim), d.rows.end());
  d.rows.resize(d.n * dim);
  d.truth.resize(kQueries);
  parallel::for_each(0, kQueries, [&](size_t q) {
    std::vector<std::pair<double, uint32_t>> s(d.n);
    for (size_t r = 0; r < d.n; ++r) {
      double acc = 0;
      for (size_t j = 0; j < dim; ++j) {
        acc += double(d.queries[q * dim + j]) * double(d.rows[r * dim + j]);
      }
      s[r] = {-acc, uint32_t(r)};
    }
    std::partial_sort(s.begin(), s.begin() + kK, s.end());
    for (size_t i = 0; i < kK; ++i) d.truth[q].push_back(s[i].second);
  });
  return cache.emplace(key, std::move(d)).first->second;
}

using SegmentRows = std::vector<std::pair<VecRowMeta, std::vector<float>>>;

SegmentRows segment_rows(const Dataset& d) {
  SegmentRows rows;
  for (size_t i = 0; i < d.n; ++i) {
    VecRowMeta m;
    m.repo = "r" + std::to_string(i / 10000);
    m.path = "src/dir" + std::to_string(i % 97) + "/file" + std::to_string(i % 1009) + ".cc";
    m.start = uint32_t(i % 500);
    m.end = m.start + 40;
    rows.push_back(
        {m, std::vector<float>(d.rows.begin() + i * d.dim, d.rows.begin() + (i + 1) * d.dim)});
  }
  return rows;
}

void write_segment(const std::string& path, size_t dim, SegmentRows rows, bool f32) {
  if (f32) ::setenv("KORVANE_VEC_F32", "1", 1);
  (void)VecIndex::create_segment(path, dim, std::move(rows));
  ::unsetenv("KORVANE_VEC_F32");
}

std::string segment(const Dataset& d, bool f32, const std::string& dir) {
  std::string path = dir + (f32 ? "/m.vrvec" : "/i8.vrvec");
  write_segment(path, d.dim, segment_rows(d), f32);
  return path;
}

// Wall-clock and calling-thread CPU time of one call, in µs. On a shared machine the CPU time of
// a one-thread search does not swing with the load; the wall time of a multi-thread one does.
struct Lap {
  double wall_us, cpu_us;
};
double thread_cpu_us() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}
template <typename Fn>
Lap lap(Fn fn) {
  double c0 = thread_cpu_us();
  auto t0 = Clock::now();
  fn();
  return {std::chrono::duration<double, std::micro>(Clock::now() - t0).count(),
          thread_cpu_us() - c0};
}

constexpr int kPasses = 3;  // measured passes after the cold one; each query keeps its fastest

// Runs `one(q)` (a Lap) over every query: one cold pass (a fresh mapping faults its pages in on
// first touch), then kPasses passes. Counters `<prefix>p50_us`, `p95_us`, `cpu_p50_us` and
// `cold_p50_us`.
template <typename One>
void time_queries(benchmark::State& state, const std::string& prefix, One one) {
  std::vector<double> cold, wall(kQueries, 1e18), cpu(kQueries, 1e18);
  for (size_t q = 0; q < kQueries; ++q) cold.push_back(one(q).wall_us);
  for (int p = 0; p < kPasses; ++p) {
    for (size_t q = 0; q < kQueries; ++q) {
      Lap l = one(q);
      wall[q] = std::min(wall[q], l.wall_us);
      cpu[q] = std::min(cpu[q], l.cpu_us);
    }
  }
  for (auto* v : {&cold, &wall, &cpu}) std::sort(v->begin(), v->end());
  state.counters[prefix + "p50_us"] = wall[kQueries / 2];
  state.counters[prefix + "p95_us"] = wall[kQueries * 95 / 100];
  state.counters[prefix + "cpu_p50_us"] = cpu[kQueries / 2];
  state.counters[prefix + "cold_p50_us"] = cold[kQueries / 2];
}

size_t overlap(const std::vector<uint32_t>& truth, const std::vector<uint32_t>& got) {
  size_t n = 0;
  for (uint32_t r : got) n += std::count(truth.begin(), truth.end(), r);
  return n;
}

// What the sign-bit prefilter alone allows: how many true top-10 rows are among the 256 rows
// of smallest Hamming distance, and the recall when those rows are rescored exactly in double
// precision from the original floats instead of from their int8 codes.
std::pair<size_t, size_t> prefilter_ceiling(const Dataset& d, const VecIndex& ix, size_t q) {
  const size_t stride = ix.sign_stride(), keep = 256;
  std::vector<uint8_t> qs(stride);
  sign_bits(std::span<const float>(d.queries.data() + q * d.dim, d.dim), qs.data());
  std::vector<std::pair<uint32_t, uint32_t>> c(d.n);
  for (size_t r = 0; r < d.n; ++r) {
    c[r] = {hamming(ix.sign_bytes().data() + r * stride, qs.data(), stride), uint32_t(r)};
  }
  std::nth_element(c.begin(), c.begin() + ptrdiff_t(keep), c.end());
  c.resize(keep);
  std::vector<std::pair<double, uint32_t>> exact;
  std::vector<uint32_t> kept;
  for (auto [h, r] : c) {
    double acc = 0;
    for (size_t j = 0; j < d.dim; ++j) {
      acc += double(d.queries[q * d.dim + j]) * double(d.rows[r * d.dim + j]);
    }
    exact.emplace_back(-acc, r);
    kept.push_back(r);
  }
  std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
  std::vector<uint32_t> top;
  for (size_t i = 0; i < kK; ++i) top.push_back(exact[i].second);
  return {overlap(d.truth[q], kept), overlap(d.truth[q], top)};
}

void BM_Scan(benchmark::State& state) {
  const Dataset& d = dataset(size_t(state.range(0)), Kind(state.range(1)));
  TempDir dir;
  auto ix = VecIndex::open_file(segment(d, false, dir.path()));
  parallel::Arena arena(int(state.range(2)));
  for (auto _ : state) {
    size_t hits = 0, kept_hits = 0, exact_hits = 0;
    time_queries(state, "", [&](size_t q) {
      std::span<const float> query(d.queries.data() + q * d.dim, d.dim);
      return lap([&] {
        arena.execute([&] { ix->search_where(query, kK, {}, [](uint32_t) { return true; }); });
      });
    });
    for (size_t q = 0; q < kQueries; ++q) {
      std::span<const float> query(d.queries.data() + q * d.dim, d.dim);
      std::vector<uint32_t> got;
      for (auto& [row, s] : ix->search_where(query, kK, {}, [](uint32_t) { return true; })) {
        got.push_back(row);
      }
      hits += overlap(d.truth[q], got);
      auto [in_keep, exact] = prefilter_ceiling(d, *ix, q);
      kept_hits += in_keep;
      exact_hits += exact;
    }
    state.counters["recall@10"] = double(hits) / double(kQueries * kK);
    // Exact zeros set their sign bit like positive values: the more of them, the less the sign
    // bits tell apart.
    state.counters["zero_components"] =
        double(std::count(d.rows.begin(), d.rows.end(), 0.0f)) / double(d.rows.size());
    state.counters["prefilter_recall@10"] = double(kept_hits) / double(kQueries * kK);
    state.counters["exact_rescore_recall@10"] = double(exact_hits) / double(kQueries * kK);
  }
}

hnswlib::InnerProductSpace* g_space = nullptr;
std::unique_ptr<hnswlib::HierarchicalNSW<float>> g_hnsw;

// Builds or loads the cached hnswlib graph and writes it beside the f32 segment.
void graph_for(const Dataset& d, const std::string& dir, Kind kind) {
  std::string cache = "/tmp/korvane-bench-" + std::to_string(d.n) + "-" + std::to_string(d.dim) +
                      "-" + "ucr"[kind] + "-v2.hnswlib";
  delete g_space;
  g_space = new hnswlib::InnerProductSpace(d.dim);
  if (std::filesystem::exists(cache)) {
    g_hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(g_space, cache);
  } else {
    g_hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(g_space, d.n, 16, 200, 100);
    parallel::for_each(0, d.n, [&](size_t i) { g_hnsw->addPoint(d.rows.data() + i * d.dim, i); });
    g_hnsw->saveIndex(cache);
  }
  (void)atomic_write(dir + "/m.vrhnsw", korvane::embed::testing_support::export_vrhnsw(*g_hnsw));
}

void BM_Graph(benchmark::State& state) {
  const Kind kind = Kind(state.range(1));
  const Dataset& d = dataset(size_t(state.range(0)), kind);
  TempDir dir;
  segment(d, true, dir.path());
  graph_for(d, dir.path(), kind);
  auto ix = VecIndex::open(dir.path(), "m");
  g_hnsw->setEf(100);
  for (auto _ : state) {
    time_queries(state, "", [&](size_t q) {
      std::span<const float> query(d.queries.data() + q * d.dim, d.dim);
      return lap([&] { (*ix)->search_where(query, kK, {}, [](uint32_t) { return true; }); });
    });
    time_queries(state, "hnswlib_", [&](size_t q) {
      return lap([&] { g_hnsw->searchKnn(d.queries.data() + q * d.dim, kK); });
    });
    size_t hits = 0, peer_hits = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      std::span<const float> query(d.queries.data() + q * d.dim, d.dim);
      std::vector<uint32_t> got, peer;
      for (auto& [row, s] : (*ix)->search_where(query, kK, {}, [](uint32_t) { return true; })) {
        got.push_back(row);
      }
      for (auto p = g_hnsw->searchKnn(query.data(), kK); !p.empty(); p.pop()) {
        peer.push_back(uint32_t(p.top().second));
      }
      hits += overlap(d.truth[q], got);
      peer_hits += overlap(d.truth[q], peer);
    }
    state.counters["recall@10"] = double(hits) / double(kQueries * kK);
    state.counters["hnswlib_recall@10"] = double(peer_hits) / double(kQueries * kK);
  }
}

// The writer alone (rows prepared before the clock starts), file synced and renamed.
void BM_WriteSegment(benchmark::State& state) {
  const Dataset& d = dataset(size_t(state.range(0)), kClustered);
  TempDir dir;
  const std::string path = dir / "w.vrvec";
  for (auto _ : state) {
    state.PauseTiming();
    SegmentRows rows = segment_rows(d);
    state.ResumeTiming();
    Lap l = lap([&] { write_segment(path, d.dim, std::move(rows), false); });
    state.counters["rows_per_s"] = double(d.n) / (l.wall_us / 1e6);
    state.counters["rows_per_cpu_s"] = double(d.n) / (l.cpu_us / 1e6);
    state.counters["bytes_per_row"] = double(std::filesystem::file_size(path)) / double(d.n);
  }
}

void BM_Open1MRows(benchmark::State& state) {
  TempDir dir;
  std::vector<std::pair<VecRowMeta, std::vector<float>>> rows;
  for (size_t i = 0; i < 1000000; ++i) {
    VecRowMeta m;
    m.repo = "repo";
    m.path = "src/file" + std::to_string(i % 1000) + ".cc";
    rows.push_back({m, std::vector<float>(16, 0.25f)});
  }
  (void)VecIndex::create_segment(dir / "big.vrvec", 16, std::move(rows));
  for (auto _ : state) benchmark::DoNotOptimize(VecIndex::open_file(dir / "big.vrvec"));
}

void BM_Bm25Search(benchmark::State& state) {
  static TempDir dir;
  static std::optional<Bm25Set> set;
  if (!set) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const std::string& f : korvane::bench::read_tree("/usr/include", 16u << 20)) {
      for (size_t at = 0; at + 1200 <= f.size(); at += 1200) {
        std::string chunk = f.substr(at, 1200);
        size_t nl = chunk.find('\n');
        rows.emplace_back(chunk.substr(0, nl), nl == std::string::npos ? "" : chunk.substr(nl));
      }
    }
    (void)ChunkBm25::create_path(dir / "m.vrbm25", rows);
    set = std::move(**Bm25Set::reopen(nullptr, dir.path(), "m"));
    state.counters["rows"] = double(rows.size());
  }
  const char* queries[] = {"parse configuration file", "mutex lock", "socket address family",
                           "allocate memory buffer", "unicode string conversion"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set->search(queries[i++ % 5], 10));
}

}  // namespace

// data: 0 uniform random, 1 clustered, 2 random-indexing vectors of /usr/include chunks.
BENCHMARK(BM_Scan)
    ->ArgsProduct({{1024, 2048}, {1, 0}, {1, 8}})
    ->Args({2048, 2, 1})
    ->Args({2048, 2, 8})
    ->ArgNames({"dim", "data", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Graph)
    ->ArgsProduct({{1024, 2048}, {1, 0}})
    ->Args({2048, 2})
    ->ArgNames({"dim", "data"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSegment)->Arg(1024)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open1MRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bm25Search)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
