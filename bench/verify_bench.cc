// Literal and regular-expression verification on real source files (the machine's /usr/include),
// each file searched as one candidate document with the query engine's limit of 256 positions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/bench_corpus.h"
#include "core/verify.h"

namespace {

// Each find call gets this limit. Since hits count the returned positions, a file with 1,000
// matches adds only 256.
constexpr size_t kLimit = 256;

const std::vector<std::string>& corpus() {
  // Read once on first use and shared by every benchmark; the second argument is 32 MiB,
  // 33,554,432 bytes.
  static const std::vector<std::string> files =
      korvane::bench::read_tree("/usr/include", 32u << 20);
  return files;
}

// The same files, each starting with a non-ASCII comment line: Unicode word boundaries then need
// the exact automaton for every file.
const std::vector<std::string>& accented_corpus() {
  // Built once from corpus() and kept as a second full copy in memory. Each file grows by the
  // 9-byte prefix line: 6 ASCII bytes, two bytes above 0x7F and a newline.
  static std::vector<std::string> files = [] {
    std::vector<std::string> out;
    for (const auto& f : corpus()) {
      std::string text = "// caf\xC3\xA9\n";
      text.append(f);
      out.push_back(std::move(text));
    }
    return out;
  }();
  return files;
}

// f returns a match count for one file. Hits and bytes add up over every file of every iteration,
// so SetBytesProcessed gives throughput and hits/iter gives the matches of one pass.
template <typename F>
void over_corpus(benchmark::State& state, F&& f, bool accented = false) {
  const auto& files = accented ? accented_corpus() : corpus();
  size_t bytes = 0, hits = 0;
  for (auto _ : state) {
    for (const auto& text : files) {
      hits += f(text);
      bytes += text.size();
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["hits/iter"] = double(hits) / double(state.iterations());
}

// The floor: one memchr pass over every file.
void BM_Memchr(benchmark::State& state) {
  over_corpus(state, [](const std::string& t) {
    // When no 0x01 byte is present, memchr reads every byte, which gives a cost with no matching
    // logic; a found byte adds 1.
    return std::memchr(t.data(), '\x01', t.size()) != nullptr ? 1 : 0;
  });
}
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond);

void BM_FindLiteral(benchmark::State& state, const char* needle, bool ignore_case) {
  // Counts the needle's matches in each file, up to kLimit; the _ci cases ask find_literal to
  // ignore case.
  over_corpus(state, [&](const std::string& t) {
    return korvane::verify::find_literal(t, needle, ignore_case, kLimit).size();
  });
}
BENCHMARK_CAPTURE(BM_FindLiteral, rare, "pthread_mutex_lock", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindLiteral, common, "return", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindLiteral, absent, "korvane_needle", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindLiteral, rare_ci, "PTHREAD_MUTEX_LOCK", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindLiteral, common_ci, "Return", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindLiteral, long_ci, "__attribute_warn_unused_result__", true)
    ->Unit(benchmark::kMillisecond);

void BM_FindRegex(benchmark::State& state, const char* pattern) {
  // Compiled once, outside the timed loop; a pattern that fails to compile skips this case with
  // the error's message.
  auto re = korvane::verify::compile_regex(pattern);
  if (!re.ok()) {
    state.SkipWithError(re.error().message().c_str());
    return;
  }
  over_corpus(state, [&](const std::string& t) {
    return korvane::verify::find_regex_with(t, *re, kLimit).size();
  });
}
BENCHMARK_CAPTURE(BM_FindRegex, literal, "pthread_mutex_lock")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindRegex, prefix_word, "pthread_\\w+")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindRegex, struct_decl, "^struct\\s+\\w+\\s*\\{")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindRegex, case_insensitive, "(?i)mutex_lock")->Unit(benchmark::kMillisecond);
// A frequent leading literal: tries at each occurrence give way to one unanchored search.
BENCHMARK_CAPTURE(BM_FindRegex, frequent_leading, "e\\d")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindRegex, alternation, "memcpy|memmove|memset")
    ->Unit(benchmark::kMillisecond);
// Unicode word boundaries: RE2 on ASCII files, the exact automaton on the others.
BENCHMARK_CAPTURE(BM_FindRegex, word_boundary, "\\bsize_t\\b")->Unit(benchmark::kMillisecond);
// The (?-u:\b) groups turn Unicode off for the boundary, so this case times the ASCII form of the
// word_boundary pattern above.
BENCHMARK_CAPTURE(BM_FindRegex, ascii_word_boundary, "(?-u:\\b)size_t(?-u:\\b)")
    ->Unit(benchmark::kMillisecond);

// Same as BM_FindRegex, except that each file carries the non-ASCII first line.
void BM_FindRegexAccented(benchmark::State& state, const char* pattern) {
  auto re = korvane::verify::compile_regex(pattern);
  if (!re.ok()) {
    state.SkipWithError(re.error().message().c_str());
    return;
  }
  over_corpus(
      state,
      [&](const std::string& t) { return korvane::verify::find_regex_with(t, *re, kLimit).size(); },
      true);
}
BENCHMARK_CAPTURE(BM_FindRegexAccented, word_boundary, "\\bsize_t\\b")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindRegexAccented, word_boundary_rare, "\\bpthread_mutex_lock\\b")
    ->Unit(benchmark::kMillisecond);
// \< and \> mark the start and end of a word.
BENCHMARK_CAPTURE(BM_FindRegexAccented, word_start, "\\<size_t\\>")->Unit(benchmark::kMillisecond);

void BM_CompileRegex(benchmark::State& state, const char* pattern) {
  for (auto _ : state) {
    // Times compile_regex alone; only ok() is kept, so the result is still used.
    auto re = korvane::verify::compile_regex(pattern);
    benchmark::DoNotOptimize(re.ok());
  }
}
BENCHMARK_CAPTURE(BM_CompileRegex, literal, "pthread_mutex_lock");
BENCHMARK_CAPTURE(BM_CompileRegex, unicode_word, "\\w+\\(");
BENCHMARK_CAPTURE(BM_CompileRegex, case_insensitive, "(?i)[a-z_]+mutex");

void BM_RequiredLiterals(benchmark::State& state) {
  for (auto _ : state) {
    // Times required_literals on a pattern of two alternations and a \w+ tail; only has_value() is
    // kept.
    auto lits = korvane::verify::required_literals("(foo|bar)_(get|set)_\\w+\\(");
    benchmark::DoNotOptimize(lits.has_value());
  }
}
BENCHMARK(BM_RequiredLiterals);

}  // namespace

BENCHMARK_MAIN();
