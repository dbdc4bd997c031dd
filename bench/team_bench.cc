// Team overlay updates as the client hook drives them: a patch is sent before every tool call of
// an agent, so an unchanged patch must cost almost nothing, an edit of a few files must be
// quick even in a large checkout, and the stamp that decides whether a user's view is rebuilt is
// taken on every request. Each benchmark reports the median (p50_ms / p50_us) of its calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/cas.h"
#include "ingest/child_process.h"
#include "ingest/repo_state.h"
#include "ingest/team_layers.h"
#include "ingest/team_state.h"
#include "ingest/team_update.h"

namespace {

using namespace korvane::ingest;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "team_bench: %s\n", what.c_str());
  std::abort();
}

void write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string run(const std::vector<std::string>& argv, std::string_view input = {}) {
  ChildOptions o;
  if (!input.empty()) o.input = input;
  auto r = run_child(argv, o);
  if (!r.ok()) fail(argv[0] + ": " + r.error().to_string());
  if (!r->success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    fail(cmd + "failed (exit " + std::to_string(r->exit_code) + ", signal " +
         std::to_string(r->signal) + (r->truncated ? ", output truncated" : "") + "): " + r->err);
  }
  return r->out;
}

std::string git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-C", dir, "-c", "user.name=b", "-c", "user.email=b@b", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string source(int i, int version) {
  std::string s = "// generated file " + std::to_string(i) + "\npackage gen\n\n";
  for (int f = 0; f < 8; ++f) {
    s += "func Item" + std::to_string(i) + "_" + std::to_string(f) + "(x int) int {\n";
    s += "\treturn x * " + std::to_string(f + version) + "\n}\n\n";
  }
  return s;
}

// A registered checkout of `files` Go files, and a client clone to make patches in.
struct Fixture {
  std::string base_dir, data, server, client, base;
  std::optional<cas::Cas> cas;

  explicit Fixture(int files) {
    char tmpl[] = "/tmp/korvane-team-bench-XXXXXX";
    base_dir = ::mkdtemp(tmpl);
    data = base_dir + "/data";
    server = base_dir + "/server";
    client = base_dir + "/client";
    for (int i = 0; i < files; ++i)
      write(server + "/pkg" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".go",
            source(i, 0));
    git(server, {"init", "-q", "."});
    git(server, {"add", "-A"});
    git(server, {"commit", "-q", "-m", "base"});
    base = git(server, {"rev-parse", "HEAD"});
    base.pop_back();
    run({"git", "clone", "-q", server, client});
    RepoState st;
    st.name = "core";
    st.path = server;
    st.indexed_at = "2024-01-01T00:00:00Z";
    if (!save_state(data, st).ok()) fail("cannot save the repository state");
    auto opened = cas::Cas::open(data + "/cas");
    if (!opened.ok()) fail(opened.error().to_string());
    cas.emplace(std::move(*opened));
  }
  ~Fixture() { std::filesystem::remove_all(base_dir); }

  std::string patch() {
    const std::string out = base_dir + "/p.diff";
    run({"sh", "-c",
         "cd '" + client +
             "' && cp .git/index ../s.index && GIT_INDEX_FILE=../s.index git add -A "
             "&& GIT_INDEX_FILE=../s.index git diff --cached --binary " +
             base + " > " + out});
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  OverlayReport apply(const std::string& patch, const std::string& user = "ann") {
    auto r = apply_worktree_patch(data, *cas, "core", user, base, patch);
    if (!r.ok()) fail(r.error().to_string());
    return *r;
  }
};

// CPU time of this process and of its waited-for children (the git runs), in nanoseconds: on a
// loaded machine the wall time mostly measures the wait for a processor.
double cpu_ns() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    ::getrusage(who, &u);
    for (const struct timeval& tv : {u.ru_utime, u.ru_stime})
      total += double(tv.tv_sec) * 1e9 + double(tv.tv_usec) * 1e3;
  }
  return total;
}

void report_p50(benchmark::State& state, std::vector<double>& ns, const char* name, double unit) {
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) state.counters[name] = ns[ns.size() / 2] / unit;
}

void BM_UnchangedPatch1MiB(benchmark::State& state) {
  static Fixture fx(200);
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += source(100000 + i, 1);
  write(fx.client + "/big/generated.go", big);
  const std::string patch = fx.patch();
  fx.apply(patch);
  std::vector<double> ns;
  for (auto _ : state) {
    auto t = Clock::now();
    OverlayReport r = fx.apply(patch);
    ns.push_back(double(std::chrono::nanoseconds(Clock::now() - t).count()));
    if (!r.unchanged) fail("the same patch again was not reported unchanged");
  }
  state.counters["patch_bytes"] = double(patch.size());
  report_p50(state, ns, "p50_ms", 1e6);
}
BENCHMARK(BM_UnchangedPatch1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TwentyFilesIn10kCheckout(benchmark::State& state) {
  static Fixture fx(10000);
  // Two versions of the same 20 files, applied in turn, so that no call is an unchanged patch.
  std::string patches[2];
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < 20; ++i)
      write(fx.client + "/pkg" + std::to_string((i * 37) % 100) + "/f" + std::to_string(i * 37) +
                ".go",
            source(i * 37, v + 1));
    patches[v] = fx.patch();
  }
  std::vector<double> ns;
  // Google Benchmark calls this function more than once; the turn carries over between calls so
  // that the first patch of a call differs from the last one applied.
  static size_t n = 0;
  std::vector<double> cpu;
  for (auto _ : state) {
    auto t = Clock::now();
    double c = cpu_ns();
    OverlayReport r = fx.apply(patches[n++ % 2]);
    ns.push_back(double(std::chrono::nanoseconds(Clock::now() - t).count()));
    cpu.push_back(cpu_ns() - c);
    if (r.unchanged || r.docs != 20)
      fail("expected 20 changed documents, got " + std::to_string(r.docs) + " (changed " +
           std::to_string(r.changed) + ", deleted " + std::to_string(r.deleted) +
           (r.unchanged ? ", unchanged)" : ")"));
  }
  report_p50(state, ns, "p50_ms", 1e6);
  report_p50(state, cpu, "cpu_p50_ms", 1e6);
}
BENCHMARK(BM_TwentyFilesIn10kCheckout)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_UserStamp50Overlays(benchmark::State& state) {
  char tmpl[] = "/tmp/korvane-team-stamp-XXXXXX";
  const std::string data = ::mkdtemp(tmpl);
  for (int i = 0; i < 50; ++i) {
    OverlayState s;
    s.repo = "repo" + std::to_string(i);
    s.user = "ann";
    s.base = std::string(40, 'a');
    s.shard = "shard-" + std::to_string(i) + ".vrsk";
    s.changed = {"src/a.go", "src/b.go"};
    s.deleted = {"src/c.go"};
    s.patch_hash = std::string(64, 'f');
    s.updated_at = "2024-01-02T03:04:05Z";
    if (!save_overlay(data, s).ok()) fail("cannot save an overlay state");
  }
  std::vector<double> ns;
  uint64_t sink = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    sink ^= user_stamp(data, "ann");
    ns.push_back(double(std::chrono::nanoseconds(Clock::now() - t).count()));
  }
  benchmark::DoNotOptimize(sink);
  report_p50(state, ns, "p50_us", 1e3);
  std::filesystem::remove_all(data);
}
BENCHMARK(BM_UserStamp50Overlays)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
