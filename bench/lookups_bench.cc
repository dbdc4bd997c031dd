// Latency of the symbol and caller lookups on a large synthetic index: 20,000 Rust files in four
// shards. A common name (`get`: 2,000 definitions, 60,000 recorded call sites, half of them
// implausible), a rare one (`rare_target`: one definition, five calls) and a name found only
// through the identifier fallback (`parse_conf`, inside parse_config, used in 500 files).
//
// "warm" reuses one engine (its content and outline caches fill, as in a long-lived server);
// "cold" opens a fresh engine per lookup, as one command-line invocation does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "query/engine.h"
#include "query/lookup_fixture.h"
#include "query/symbol_lookup.h"

namespace {

using korvane::CallRec;
using korvane::SymbolKind;
using korvane::SymbolRec;
using korvane::query::Engine;
using korvane::query::fixture::ScratchDir;
using korvane::query::fixture::SourceDoc;

constexpr int kFiles = 20000;
constexpr int kShards = 4;

// File i goes to repository i % 3 and directory m(i / 100), so each directory holds 100 files.
// Every tenth file names its method `get` instead of `value`, which gives 2,000 definitions across
// 20,000 files.
SourceDoc make_file(int i) {
  SourceDoc d;
  d.repo = "repo" + std::to_string(i % 3);
  d.path = "src/m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".rs";
  std::string t = "T" + std::to_string(i);
  bool defines_get = i % 10 == 0;
  std::string c;
  // The trailing numbers are the line numbers that the SymbolRec and CallRec entries below must
  // match.
  c += "pub struct " + t + " { v: u32 }\n";                                                  // 1
  c += "\n";                                                                                 // 2
  c += "impl " + t + " {\n";                                                                 // 3
  c += std::string("    pub fn ") + (defines_get ? "get" : "value") + "(&self) -> u32 {\n";  // 4
  c += "        self.v\n";                                                                   // 5
  c += "    }\n";                                                                            // 6
  c += "}\n";                                                                                // 7
  c += "\n";                                                                                 // 8
  c += "pub fn work_" + std::to_string(i) + "(x: &" + t + ", m: &Map) -> u32 {\n";           // 9
  c += "    let a = x.get();\n";                                                             // 10
  c += "    let b = HashMap::get(m, 1);\n";                                                  // 11
  c += "    let c = json.get(&k);\n";                                                        // 12
  // Files with i % 40 == 0 call parse_config, which makes 500 files. Files with i % 4000 == 0 are
  // i = 0, 4000, 8000, 12000 and 16000, which makes the five rare_target calls.
  c += i % 40 == 0 ? "    let d = parse_config(a);\n" : "    let d = a;\n";                  // 13
  c += i % 4000 == 0 ? "    let e = util::rare_target(b);\n" : "    let e = b;\n";           // 14
  c += "    a + b + c + d + e\n";                                                            // 15
  c += "}\n";                                                                                // 16
  // The forty padding lines add content to scan without adding any symbol or call.
  for (int k = 0; k < 40; ++k) c += "// padding line " + std::to_string(k) + " of the file\n";
  d.content = std::move(c);

  // Columns are 0-based offsets of the name. For example, "pub struct " is 11 characters, so the
  // struct name starts at column 11, and "pub fn " is 7 characters.
  std::vector<SymbolRec> syms = {{t, SymbolKind::kStruct, 1, 11, ""},
                                 {defines_get ? "get" : "value", SymbolKind::kMethod, 4, 11, t},
                                 {"work_" + std::to_string(i), SymbolKind::kFn, 9, 7, ""}};
  std::vector<CallRec> calls = {{"get", "work_" + std::to_string(i), 10},
                                {"get", "work_" + std::to_string(i), 11},
                                {"get", "work_" + std::to_string(i), 12}};
  if (i % 40 == 0) calls.push_back({"parse_config", "work_" + std::to_string(i), 13});
  if (i % 4000 == 0) calls.push_back({"rare_target", "work_" + std::to_string(i), 14});
  d.symbols = std::move(syms);
  d.calls = std::move(calls);
  return d;
}

SourceDoc special(std::string path, std::string name) {
  SourceDoc d;
  d.repo = "repo0";
  d.path = std::move(path);
  d.content = "pub fn " + name + "(x: u32) -> u32 {\n    x\n}\n";
  d.symbols = std::vector<SymbolRec>{{name, SymbolKind::kFn, 1, 7, ""}};
  d.calls = std::vector<CallRec>{};
  return d;
}

// The index, built once per process.
const std::string& index_dir() {
  // The lambda runs once, at the first call. The ScratchDir is created with new and never deleted,
  // so its path stays valid for the rest of the process.
  static ScratchDir* dir = [] {
    auto* d = new ScratchDir;
    std::string shards = d->sub("shards");
    for (int s = 0; s < kShards; ++s) {
      std::vector<SourceDoc> docs;
      // Files are dealt round-robin, so shard s gets every i with i % 4 == s, which is 5,000 files
      // per shard. Only shard 0 also receives the two special files.
      for (int i = s; i < kFiles; i += kShards) docs.push_back(make_file(i));
      if (s == 0) {
        docs.push_back(special("src/config.rs", "parse_config"));
        docs.push_back(special("src/util.rs", "rare_target"));
      }
      // Each shard gets a distinct third argument, from 1000 to 1003.
      auto written = korvane::query::fixture::write_shard(shards, docs, 1000 + s);
      // A failed write is only printed. The benchmarks still run against whatever was written.
      if (!written.ok()) std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
    }
    return d;
  }();
  return dir->path();
}

std::unique_ptr<Engine> open_engine() {
  auto engine = Engine::open(index_dir());
  if (!engine.ok()) return nullptr;
  return std::move(engine).value();
}

// Indexed by the benchmark argument. The caller benchmarks use the range 0 to 1, so `parse_conf`
// is only tried as a symbol lookup.
const char* const kNames[] = {"get", "rare_target", "parse_conf"};

void BM_FindSymbolWarm(benchmark::State& state) {
  std::string name = kNames[state.range(0)];
  // The engine is opened once, before the timed loop, so its caches carry over from one iteration
  // to the next.
  std::unique_ptr<Engine> engine = open_engine();
  size_t hits = 0;
  for (auto _ : state) {
    hits = korvane::query::find_symbol(*engine, name, 50).size();
    benchmark::DoNotOptimize(hits);
  }
  // The label shows the hit count from the last iteration, with at most 50 hits requested.
  state.SetLabel(name + " hits=" + std::to_string(hits));
}
BENCHMARK(BM_FindSymbolWarm)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_FindSymbolCold(benchmark::State& state) {
  std::string name = kNames[state.range(0)];
  size_t hits = 0;
  for (auto _ : state) {
    // Opening inside the loop puts the open cost, and empty caches, into every timed lookup.
    std::unique_ptr<Engine> engine = open_engine();
    hits = korvane::query::find_symbol(*engine, name, 50).size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel(name + " hits=" + std::to_string(hits));
}
BENCHMARK(BM_FindSymbolCold)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_WhoCallsWarm(benchmark::State& state) {
  std::string name = kNames[state.range(0)];
  std::unique_ptr<Engine> engine = open_engine();
  size_t hits = 0;
  for (auto _ : state) {
    hits = korvane::query::who_calls(*engine, name, 50).size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel(name + " hits=" + std::to_string(hits));
}
BENCHMARK(BM_WhoCallsWarm)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_WhoCallsCold(benchmark::State& state) {
  std::string name = kNames[state.range(0)];
  size_t hits = 0;
  for (auto _ : state) {
    std::unique_ptr<Engine> engine = open_engine();
    hits = korvane::query::who_calls(*engine, name, 50).size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel(name + " hits=" + std::to_string(hits));
}
BENCHMARK(BM_WhoCallsCold)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// The fixed cost inside every cold figure: opening the shard set and building its visible set.
void BM_OpenEngine(benchmark::State& state) {
  // Builds the index before timing starts, so only the open is measured.
  index_dir();
  for (auto _ : state) {
    std::unique_ptr<Engine> engine = open_engine();
    // Reading the document count from the opened engine keeps the open from being optimized away.
    benchmark::DoNotOptimize(engine->shards().cache().docs.size());
  }
}
BENCHMARK(BM_OpenEngine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
