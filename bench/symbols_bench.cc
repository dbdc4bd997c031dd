// Symbol and call extraction, and chunking, on real source files of each language found on the
// machine: /usr/include (C and C++), the Python standard library, the Rust crates of Debian's
// cargo registry, Node's bundled JavaScript, the Go sources shipped with git's docs. Java has
// no system sources; its corpus is the checked-in fixture. Each corpus is capped at 4 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "symbols/chunking.h"
#include "symbols/extract.h"
#include "symbols/outline.h"
#include "types/lang.h"

namespace {

namespace fs = std::filesystem;
using korvane::Lang;

// Checked before each file is read, so a corpus can run past 4 MiB (4,194,304 bytes) by at most
// one file. With 4,100,000 bytes already read, a next file of 300,000 bytes still goes in, for
// 4,400,000.
constexpr size_t kCorpusCap = 4u << 20;
// Files above 512 KiB (524,288 bytes) are left out during the walk, which also bounds that
// overrun.
constexpr size_t kFileCap = 512u << 10;

// Languages without a case get no roots, so their corpus is empty and run skips them. Java's root
// is found at build time from this source file's own path: two folders up, then symbols/testdata.
std::vector<std::string> roots_for(Lang lang) {
  switch (lang) {
    case Lang::kCpp:
      return {"/usr/include"};
    case Lang::kRust:
      return {"/usr/share/cargo/registry"};
    case Lang::kGo:
      return {"/usr/share/doc/git/contrib", "/usr/lib/go/src", "/usr/share/gocode"};
    case Lang::kTsJs:
      return {"/usr/lib/node_modules", "/usr/share/nodejs"};
    case Lang::kJava:
      return {(fs::path(__FILE__).parent_path().parent_path() / "symbols/testdata").string()};
    case Lang::kPython: {
      std::vector<std::string> out;
      std::error_code ec;
      // With the error_code overload a missing /usr/lib gives no entries instead of throwing. Each
      // entry whose name begins with python3 becomes a root, in sorted order.
      for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("python3", 0) == 0) out.push_back(e.path().string());
      }
      std::sort(out.begin(), out.end());
      return out;
    }
    default:
      return {};
  }
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The files of one language under its roots, in path order, up to the cap.
const std::vector<std::string>& corpus(Lang lang) {
  // Each language's files are walked and read once per process, then shared by the extract,
  // outline and chunk benchmarks and by every run of them.
  static std::map<Lang, std::vector<std::string>> cache;
  auto found = cache.find(lang);
  if (found != cache.end()) return found->second;
  std::vector<fs::path> paths;
  for (const std::string& root : roots_for(lang)) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // An error other than a denied permission ends this root's walk but keeps what was found;
      // later roots are still walked.
      if (ec) break;
      if (!it->is_regular_file(ec) || it->file_size(ec) > kFileCap) continue;
      if (korvane::lang_from_path(it->path().string()) == lang) paths.push_back(it->path());
    }
  }
  // Sorting makes the cap keep the same files whatever order the directories list them in.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> files;
  size_t total = 0;
  for (const fs::path& p : paths) {
    if (total >= kCorpusCap) break;
    files.push_back(read(p));
    total += files.back().size();
  }
  return cache[lang] = std::move(files);
}

// `what` picks the operation: 0 extracts, 1 outlines, anything else chunks.
void run(benchmark::State& state, Lang lang, int what) {
  const std::vector<std::string>& files = corpus(lang);
  if (files.empty()) {
    state.SkipWithError("no source files of this language on this machine");
    return;
  }
  size_t bytes = 0, items = 0;
  for (auto _ : state) {
    for (const std::string& f : files) {
      if (what == 0) {
        korvane::symbols::SymbolsAndCalls r = korvane::symbols::extract(lang, f);
        items += r.symbols.size() + r.calls.size();
        benchmark::DoNotOptimize(r);
      } else if (what == 1) {
        auto o = korvane::symbols::outline(lang, f);
        items += o.size();
        benchmark::DoNotOptimize(o);
      } else {
        auto c = korvane::symbols::chunks(lang, "f", f, 1200);
        items += c.size();
        benchmark::DoNotOptimize(c);
      }
      bytes += f.size();
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["files"] = double(files.size());
  // Items are totalled over all iterations, so dividing by the iteration count gives the items of
  // one pass over the corpus.
  state.counters["items/iter"] = double(items) / double(state.iterations());
}

void BM_Extract(benchmark::State& state) { run(state, Lang(state.range(0)), 0); }
void BM_Outline(benchmark::State& state) { run(state, Lang(state.range(0)), 1); }
void BM_Chunks(benchmark::State& state) { run(state, Lang(state.range(0)), 2); }

void langs(benchmark::internal::Benchmark* b) {
  // The language travels as its integer value and comes back as Lang(state.range(0)), giving each
  // benchmark six instances.
  for (Lang l : {Lang::kRust, Lang::kPython, Lang::kGo, Lang::kTsJs, Lang::kJava, Lang::kCpp}) {
    b->Arg(int64_t(l));
  }
  b->ArgName("lang")->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_Extract)->Apply(langs);
BENCHMARK(BM_Outline)->Apply(langs);
BENCHMARK(BM_Chunks)->Apply(langs);

}  // namespace

BENCHMARK_MAIN();
