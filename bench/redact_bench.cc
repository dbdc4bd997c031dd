// Redaction throughput on build-log text without secrets (the common case: one combined scan),
// and with a secret every few kilobytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/sessions/redact.h"

namespace {

std::string build_log(size_t bytes, bool secrets) {
  static const char* kLines[] = {
      "[ 42%] Building CXX object core/CMakeFiles/korvane_core.dir/grams.cc.o\n",
      "/usr/include/c++/12/bits/stl_vector.h:1123:7: note: in instantiation of member function\n",
      "warning: unused variable 'count' [-Wunused-variable]\n",
      "test result: ok. 128 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n",
      "   Compiling serde_json v1.0.108 (registry+https://github.com/rust-lang/crates.io-index)\n",
      "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.\n",
      "    at Object.<anonymous> (/home/user/app/node_modules/jest/build/index.js:12:34)\n",
      "PASSED tests/test_parser.py::test_parse_nested_expressions[case-17]\n",
  };
  std::mt19937 rng(1);
  std::string out;
  out.reserve(bytes + 128);
  size_t n = 0;
  while (out.size() < bytes) {
    out += kLines[rng() % 8];
    if (secrets && ++n % 64 == 0) out += "export API_TOKEN=ab12cd34ef56gh78ij90\n";
  }
  return out;
}

void BM_RedactBuildLog(benchmark::State& state) {
  std::string text = build_log(size_t{64} << 20, state.range(0) != 0);
  for (auto _ : state) {
    auto r = korvane::sessions::redact(text);
    benchmark::DoNotOptimize(r.view().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactBuildLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
