// Sorted-key maps: build rate for a shard-sized gram dictionary (1M three-byte keys) and the cost
// of one lookup, present and absent, on the built bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/fst.h"

namespace {

using korvane::index::FstBuilder;
using korvane::index::FstMap;

// 1M distinct three-byte keys in order, with increasing values like posting offsets. Bytes are
// skewed towards printable ASCII, as the grams of source code are.
const std::vector<std::pair<std::string, uint64_t>>& trigram_entries() {
  // Rounds of 200,000 random codes are sorted and deduplicated until at least 1M distinct codes
  // exist. A shuffle then picks a random 1M of them, and a final sort puts them back in order.
  static const auto entries = [] {
    std::mt19937_64 rng(42);
    std::vector<uint32_t> codes;
    auto byte = [&]() -> uint32_t {
      // One byte in eight may be any value. The rest are printable, 0x20 to 0x7e.
      return rng() % 8 == 0 ? uint32_t(rng() % 256) : uint32_t(0x20 + rng() % 95);
    };
    while (codes.size() < 1'000'000) {
      for (size_t i = 0; i < 200'000; ++i) codes.push_back((byte() << 16) | (byte() << 8) | byte());
      std::sort(codes.begin(), codes.end());
      codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    }
    std::shuffle(codes.begin(), codes.end(), rng);
    codes.resize(1'000'000);
    std::sort(codes.begin(), codes.end());
    std::vector<std::pair<std::string, uint64_t>> out;
    out.reserve(codes.size());
    uint64_t offset = 0;
    for (uint32_t c : codes) {
      // The code's bytes go high first, and string comparison treats chars as unsigned, so key
      // order matches the numeric sort.
      out.emplace_back(std::string{char(c >> 16), char(c >> 8), char(c)}, offset);
      // Each value exceeds the previous one by 1 to 400, so the values strictly increase.
      offset += 1 + rng() % 400;
    }
    return out;
  }();
  return entries;
}

const std::string& trigram_map() {
  static const std::string bytes = [] {
    FstBuilder b;
    // The map is built once and shared by the lookup benchmarks. The results of `insert` are
    // ignored.
    for (const auto& [k, v] : trigram_entries()) (void)b.insert(k, v);
    return std::move(b).finish();
  }();
  return bytes;
}

// Each iteration builds the full 1M-key map from scratch. `map_bytes` records the size of the
// encoded output.
void BM_BuildTrigrams(benchmark::State& state) {
  const auto& entries = trigram_entries();
  size_t bytes = 0;
  for (auto _ : state) {
    FstBuilder b;
    for (const auto& [k, v] : entries) (void)b.insert(k, v);
    std::string out = std::move(b).finish();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * entries.size()));
  state.counters["map_bytes"] = double(bytes);
}
BENCHMARK(BM_BuildTrigrams)->Unit(benchmark::kMillisecond);

// Every 200th key: a 5,000-key map that stays in cache, which shows the decoding cost apart from
// memory latency.
const std::string& small_trigram_map() {
  static const std::string bytes = [] {
    FstBuilder b;
    const auto& entries = trigram_entries();
    // Keeping every 200th entry of a sorted list leaves it sorted and gives 5,000 keys.
    for (size_t i = 0; i < entries.size(); i += 200)
      (void)b.insert(entries[i].first, entries[i].second);
    return std::move(b).finish();
  }();
  return bytes;
}

// Lookups in random order over a precomputed probe list, so the loop measures get() alone.
void run_lookups(benchmark::State& state, const std::vector<std::string>& probes,
                 const std::string& bytes = trigram_map()) {
  // If the bytes do not open as a map, the benchmark is skipped instead of probing.
  auto map = FstMap::open(korvane::as_bytes(bytes));
  if (!map.ok()) {
    state.SkipWithError("map does not open");
    return;
  }
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    auto v = map->get(probes[i]);
    found += v.has_value();
    benchmark::DoNotOptimize(v);
    // The probe index wraps around. `hit_rate` should read 1 for present keys and 0 for absent
    // ones.
    if (++i == probes.size()) i = 0;
  }
  state.counters["hit_rate"] = double(found) / double(state.iterations());
}

void BM_GetPresent(benchmark::State& state) {
  const auto& entries = trigram_entries();
  std::mt19937_64 rng(1);
  std::vector<std::string> probes;
  // 65,536 probes are drawn with replacement from the whole key set.
  for (int i = 0; i < 1 << 16; ++i) probes.push_back(entries[rng() % entries.size()].first);
  run_lookups(state, probes);
}
BENCHMARK(BM_GetPresent);

void BM_GetPresentSmallMap(benchmark::State& state) {
  const auto& entries = trigram_entries();
  std::mt19937_64 rng(3);
  std::vector<std::string> probes;
  // Indices are multiples of 200 up to 999,800, exactly the keys kept in the small map.
  for (int i = 0; i < 1 << 12; ++i) probes.push_back(entries[(rng() % 5000) * 200].first);
  run_lookups(state, probes, small_trigram_map());
}
BENCHMARK(BM_GetPresentSmallMap);

void BM_GetAbsent(benchmark::State& state) {
  const auto& entries = trigram_entries();
  std::mt19937_64 rng(2);
  std::vector<std::string> probes;
  while (probes.size() < (1u << 16)) {
    // The first two bytes are printable and the last is any byte. The binary search on the sorted
    // entries drops any key that is present, so every probe misses.
    std::string k{char(0x20 + rng() % 95), char(0x20 + rng() % 95), char(rng() % 256)};
    auto it = std::lower_bound(entries.begin(), entries.end(), k,
                               [](const auto& e, const std::string& key) { return e.first < key; });
    if (it == entries.end() || it->first != k) probes.push_back(std::move(k));
  }
  run_lookups(state, probes);
}
BENCHMARK(BM_GetAbsent);

// Walks every entry of the full map on each iteration. `n` counts entries over all iterations for
// the items rate.
void BM_StreamAll(benchmark::State& state) {
  auto map = FstMap::open(korvane::as_bytes(trigram_map()));
  uint64_t n = 0;
  for (auto _ : state) {
    auto s = map->stream();
    while (s.next()) {
      benchmark::DoNotOptimize(s.value());
      ++n;
    }
  }
  state.SetItemsProcessed(int64_t(n));
}
BENCHMARK(BM_StreamAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
