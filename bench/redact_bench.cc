// Redaction throughput on build-log text without secrets (the common case: one combined scan),
// with a secret every few kilobytes, and on a shell trace of command lines whose options look
// like passwords but are not (ports, folders, user ids), with a curl password every 64 lines;
// and on a typical 2 MB log of a build and its dev server: compiler command lines, warnings,
// request lines with local URLs, test results and Docker's own warnings, without a secret. Then
// 1 MB of lines continued by backslashes after a `curl` (the clause a stream redactor must hold
// while it may go on), against the same bytes without a command word, whole and as `korvane run`
// redacts its output: in 64 KiB reads.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/sessions/redact.h"
#include "app/sessions/run_redactor.h"

namespace {

// `bytes` of lines drawn at random from the eight `lines`, with `every64` (when not empty) after
// each 64th.
std::string mixed_text(const char* const* lines, size_t bytes, const char* every64) {
  std::mt19937 rng(1);
  std::string out;
  out.reserve(bytes + 128);
  size_t n = 0;
  while (out.size() < bytes) {
    out += lines[rng() % 8];
    if (every64 && ++n % 64 == 0) out += every64;
  }
  return out;
}

std::string command_trace(size_t bytes) {
  static const char* kLines[] = {
      "+ curl -sS -u deploy http://127.0.0.1:8080/health?verbose=1&fmt=json\n",
      "+ docker run --rm -p 8080:80 -u 1000:1000 -v /src:/src app:latest make test\n",
      "+ ssh -p 2222 ci@127.0.0.1 'cd /srv && mkdir -p build/out && cp -p a b'\n",
      "+ psql -p 5432 -h 127.0.0.1 -U app -c 'select count(*) from jobs'\n",
      "+ sshpass -f /run/secrets/pw ssh -p 22 ci@127.0.0.1 uptime\n",
      "+ redis-cli -h cache -p 6379 ping\n",
      "+ git log -p --stat HEAD~3..HEAD -- src/\n",
      "+ docker login --username ci --password-stdin registry.example.com\n",
  };
  return mixed_text(kLines, bytes, "+ curl -fsS -u admin:S3cretPassw0rd http://127.0.0.1:9/\n");
}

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
  return mixed_text(kLines, bytes, secrets ? "export API_TOKEN=ab12cd34ef56gh78ij90\n" : nullptr);
}

std::string typical_build_log(size_t bytes) {
  static const char* kLines[] = {
      "[17/342] /usr/bin/c++ -DNDEBUG -I/home/dev/app/src -I/usr/include/mysql -O2 -pthread "
      "-std=c++20 -MD -MT src/CMakeFiles/app.dir/db/pool.cc.o -c /home/dev/app/src/db/pool.cc\n",
      "/home/dev/app/src/db/pool.cc:88:14: warning: comparison of integers of different signs: "
      "'int' and 'size_t' [-Wsign-compare]\n",
      "[18/342] Linking CXX executable bin/app-server\n",
      "GET http://localhost:3000/users/@me 200 4.132 ms - 512\n",
      "  VITE v5.2.8  ready in 412 ms  ->  Local:   http://localhost:5173/@vite/client\n",
      "ok  \tgithub.com/dev/app/internal/store\t0.412s\tcoverage: 81.2% of statements\n",
      "WARNING! Using --password via the CLI is insecure. Use --password-stdin.\n",
      "npm WARN deprecated glob@7.2.3: Glob versions prior to v9 are no longer supported\n",
  };
  return mixed_text(kLines, bytes, nullptr);
}

void BM_RedactBuildLog(benchmark::State& state) {
  const size_t bytes = size_t{64} << 20;
  std::string text =
      state.range(0) == 2 ? command_trace(bytes) : build_log(bytes, state.range(0) != 0);
  for (auto _ : state) {
    auto r = korvane::sessions::redact(text);
    benchmark::DoNotOptimize(r.view().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactBuildLog)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_RedactTypicalBuildLog(benchmark::State& state) {
  std::string text = typical_build_log(size_t{2} << 20);
  for (auto _ : state) {
    auto r = korvane::sessions::redact(text);
    benchmark::DoNotOptimize(r.view().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactTypicalBuildLog)->Unit(benchmark::kMillisecond);

// `bytes` of a curl command's options on lines continued by backslashes; with `command_word`
// false the command is named "kurl", which is no command the redaction reads.
std::string continued_lines(size_t bytes, bool command_word) {
  std::string out = command_word ? "+ curl -sS -X POST \\\n" : "+ kurl -sS -X POST \\\n";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "  -H 'X-Request-Id: " + std::to_string(i) + "' -d field" + std::to_string(i % 97) +
           "=value \\\n";
  }
  out += "  https://127.0.0.1:8080/upload\n";
  return out;
}

// Arg 0: no command word, 1: after curl.
void BM_RedactContinuedLines(benchmark::State& state) {
  std::string text = continued_lines(size_t{1} << 20, state.range(0) != 0);
  for (auto _ : state) {
    auto r = korvane::sessions::redact(text);
    benchmark::DoNotOptimize(r.view().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactContinuedLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StreamContinuedLines(benchmark::State& state) {
  std::string text = continued_lines(size_t{1} << 20, state.range(0) != 0);
  constexpr size_t kRead = size_t{64} << 10;
  for (auto _ : state) {
    size_t out = 0;
    korvane::runs::StreamRedactor r([&](std::string_view t) { out += t.size(); });
    for (size_t i = 0; i < text.size(); i += kRead) r.feed(std::string_view(text).substr(i, kRead));
    r.finish();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StreamContinuedLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
