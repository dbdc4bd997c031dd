// Impact analysis and symbol lookups of a name with 100,000 definitions: the cost must grow with
// the number of definitions, not with its square. Two layouts of the same count: one generated
// file holding every definition ("one file") and 1,000 files of 100 definitions each ("spread").
// Every definition is a method `handle` of its own class, and every class has a caller that
// calls `handle` once, so the walk, the root shape and the definition list all see every row.
//
// Run: build/release/bench/impact_bench (release preset). The target is well under 1 s per
// impact --symbol handle on either layout.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "query/engine.h"
#include "query/impact.h"
#include "query/lookup_fixture.h"
#include "query/symbol_lookup.h"

namespace {

using korvane::CallRec;
using korvane::SymbolKind;
using korvane::SymbolRec;
using korvane::query::Engine;
using korvane::query::fixture::ScratchDir;
using korvane::query::fixture::SourceDoc;

constexpr int kDefinitions = 100000;

// Classes [first, first + count) in one Python file: each with a `handle` method and a caller.
SourceDoc make_file(std::string path, int first, int count) {
  SourceDoc d;
  d.repo = "gen";
  d.path = std::move(path);
  std::vector<SymbolRec> syms;
  std::vector<CallRec> calls;
  std::string c;
  uint32_t line = 1;
  for (int i = first; i < first + count; ++i) {
    std::string cls = "C" + std::to_string(i);
    std::string run = "run_" + std::to_string(i);
    c += "class " + cls + ":\n";
    syms.push_back({cls, SymbolKind::kClass, line, 6, ""});
    ++line;
    c += "    def handle(self):\n";
    syms.push_back({"handle", SymbolKind::kMethod, line, 8, cls});
    ++line;
    c += "        return " + std::to_string(i) + "\n";
    ++line;
    c += "def " + run + "(x):\n";
    syms.push_back({run, SymbolKind::kFn, line, 4, ""});
    ++line;
    c += "    return x.handle()\n";
    calls.push_back({"handle", run, line});
    ++line;
  }
  d.content = std::move(c);
  d.symbols = std::move(syms);
  d.calls = std::move(calls);
  return d;
}

const std::string& index_dir(int layout) {
  static ScratchDir* dirs[2] = {nullptr, nullptr};
  if (dirs[layout] == nullptr) {
    auto* d = new ScratchDir;
    std::string shards = d->sub("shards");
    std::vector<SourceDoc> docs;
    if (layout == 0) {
      docs.push_back(make_file("gen/all.py", 0, kDefinitions));
    } else {
      for (int f = 0; f < 1000; ++f)
        docs.push_back(make_file("gen/f" + std::to_string(f) + ".py", f * 100, 100));
    }
    auto written = korvane::query::fixture::write_shard(shards, docs, 1000);
    if (!written.ok()) std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
    dirs[layout] = d;
  }
  return dirs[layout]->path();
}

const char* const kLayouts[] = {"one file", "spread"};

std::unique_ptr<Engine> open_engine(int layout) {
  auto engine = Engine::open(index_dir(layout));
  if (!engine.ok()) return nullptr;
  return std::move(engine).value();
}

// `korvane impact --symbol handle` as one command runs it: a fresh engine each time.
void BM_ImpactSymbol(benchmark::State& state) {
  int layout = int(state.range(0));
  index_dir(layout);
  size_t defs = 0, sites = 0;
  for (auto _ : state) {
    std::unique_ptr<Engine> engine = open_engine(layout);
    korvane::query::ImpactReport r =
        korvane::query::impact_symbols(*engine, {"handle"}, korvane::query::ImpactOpts{});
    defs = r.definitions.size();
    sites = r.sites.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(kLayouts[layout]) + " definitions=" + std::to_string(defs) +
                 " sites=" + std::to_string(sites));
}
BENCHMARK(BM_ImpactSymbol)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// `korvane symbol handle`.
void BM_FindSymbol(benchmark::State& state) {
  int layout = int(state.range(0));
  index_dir(layout);
  size_t hits = 0;
  for (auto _ : state) {
    std::unique_ptr<Engine> engine = open_engine(layout);
    hits = korvane::query::find_symbol(*engine, "handle", 50).size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel(std::string(kLayouts[layout]) + " hits=" + std::to_string(hits));
}
BENCHMARK(BM_FindSymbol)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// `korvane impact --file gen:gen/all.py`: 200,001 distinct root names.
void BM_ImpactFile(benchmark::State& state) {
  index_dir(0);
  size_t roots = 0;
  for (auto _ : state) {
    std::unique_ptr<Engine> engine = open_engine(0);
    korvane::query::ImpactReport r =
        korvane::query::impact_file(*engine, "gen", "gen/all.py", korvane::query::ImpactOpts{});
    roots = r.roots.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("roots=" + std::to_string(roots));
}
BENCHMARK(BM_ImpactFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
