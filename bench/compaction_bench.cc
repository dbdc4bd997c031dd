// Compaction of a model's planes: nine aligned segment pairs of synthetic rows (random vectors,
// BM25 rows of 40 words drawn from a 5,000-word vocabulary), merged once by the segment-count
// rule (the largest segment stays) and once forced into one. Prints wall and CPU seconds (the
// machine may be shared), rows per CPU second and the phase's peak RSS (the kernel's high-water
// mark, reset before the phase).
//
//   compaction_bench [ROWS_PER_SEGMENT [DIM]]   (defaults 10000 and 1024)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_process.h"
#include "core/temp_dir.h"
#include "embed/bm25_segment.h"
#include "embed/compaction.h"
#include "embed/segment_stats.h"
#include "embed/vec_index.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::bench::cpu_secs;
using korvane::bench::reset_peak;
using korvane::bench::status_kb;
namespace emb = korvane::embed;

// Nine pairs; segment 4 is twice as large, so the count rule leaves it alone.
void write_planes(const std::string& data, size_t rows_per_segment, size_t dim) {
  std::mt19937_64 rng(42);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> word(0, 4999);
  for (int s = 0; s < 9; ++s) {
    const size_t n = s == 4 ? 2 * rows_per_segment : rows_per_segment;
    std::vector<std::pair<emb::VecRowMeta, std::vector<float>>> rows;
    std::vector<std::pair<std::string, std::string>> texts;
    for (size_t r = 0; r < n; ++r) {
      emb::VecRowMeta m;
      m.repo = "repo" + std::to_string(r % 7);
      m.path = "src/file" + std::to_string((r * 31 + size_t(s)) % 5000) + ".rs";
      m.start = uint32_t(r % 400);
      m.end = m.start + 20;
      std::vector<float> v(dim);
      for (float& x : v) x = normal(rng);
      rows.push_back({std::move(m), std::move(v)});
      std::string first = "fn w" + std::to_string(word(rng)), rest;
      for (int w = 0; w < 40; ++w) rest += "w" + std::to_string(word(rng)) + " ";
      texts.emplace_back(std::move(first), std::move(rest));
    }
    const std::string stem = "m.d" + std::to_string(1000 + s);
    if (!emb::VecIndex::create_segment(data + "/vec/" + stem + ".vrvec", dim, std::move(rows))
             .ok() ||
        !emb::ChunkBm25::create_path(data + "/bm25/" + stem + ".vrbm25", texts).ok()) {
      std::fprintf(stderr, "cannot write the planes\n");
      std::exit(1);
    }
  }
}

// `merged`: the rows the plan takes in.
void run(const char* name, const std::string& data, bool force, uint64_t merged) {
  emb::index::SegmentStats before = emb::index::segment_stats(data + "/vec", "m");
  uint64_t base_kb = reset_peak();
  auto t = Clock::now();
  double cpu0 = cpu_secs();
  auto r = emb::pipeline::compact_vectors_opts(data, "m", force);
  double secs = std::chrono::duration<double>(Clock::now() - t).count();
  double cpu = cpu_secs() - cpu0;
  uint64_t peak_kb = status_kb("VmHWM:");
  if (!r.ok() || !*r) {
    std::fprintf(stderr, "%s: compaction did not run\n", name);
    std::exit(1);
  }
  emb::index::SegmentStats after = emb::index::segment_stats(data + "/vec", "m");
  std::printf("| %-26s | %2zu -> %zu | %11llu | %7.2f | %7.2f | %9.0f | %8.1f |\n", name,
              before.segments, after.segments, (unsigned long long)merged, secs, cpu,
              double(merged) / cpu, double(peak_kb > base_kb ? peak_kb - base_kb : 0) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? size_t(std::atoll(argv[1])) : 10000;
  const size_t dim = argc > 2 ? size_t(std::atoll(argv[2])) : 1024;
  std::printf("%zu rows per segment (segment 4: %zu), dim %zu\n\n", rows, 2 * rows, dim);
  std::printf("| %-26s | %-7s | %-11s | %-7s | %-7s | %-9s | %-8s |\n", "phase", "segs",
              "rows merged", "wall s", "cpu s", "rows/cpu s", "peak MB");
  std::printf(
      "|----------------------------|---------|-------------|---------|---------|"
      "-----------|----------|\n");
  {
    korvane::TempDir data("compaction-bench");
    write_planes(data.path(), rows, dim);
    run("nine segments, count rule", data.path(), false, 8 * rows);
  }
  {
    korvane::TempDir data("compaction-bench");
    write_planes(data.path(), rows, dim);
    run("nine segments, forced", data.path(), true, 10 * rows);
  }
  return 0;
}
