// Source syncs that find nothing to do, the common case of a cron `sync`: checkout discovery over
// a large folder tree (20,000 folders, 1,000 of them checkouts) and `sync_all` of a local source
// of 200 unchanged checkouts plus its loose files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/checkout_discovery.h"
#include "ingest/child_process.h"
#include "ingest/sources.h"
#include "ingest/sync_all.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane::ingest;

void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-C", dir, "-c", "user.name=b", "-c", "user.email=b@b", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_child(argv, ChildOptions{});
  return r.ok() && r->success();
}

// 100 groups of 200 folders; every 20th folder is a checkout (a .git folder and one file).
const std::string& discovery_tree() {
  // Function-local statics: built on first use, removed when the program exits.
  static korvane::TempDir tmp_dir("korvane-bench-disc");
  static korvane::TempDir* tmp = &tmp_dir;
  static bool built = false;
  if (!built) {
    for (int g = 0; g < 100; ++g)
      for (int d = 0; d < 200; ++d) {
        std::string dir = tmp->path() + "/g" + std::to_string(g) + "/d" + std::to_string(d);
        if ((g * 200 + d) % 20 == 0) {
          fs::create_directories(dir + "/.git");
          write(dir + "/src/lib.rs", "fn f() {}\n");
        } else {
          fs::create_directories(dir);
        }
      }
    built = true;
  }
  return tmp->path();
}

void BM_DiscoverCheckouts(benchmark::State& state) {
  const std::string& root = discovery_tree();
  size_t found = 0;
  for (auto _ : state) {
    found = discover_repos_excluding(root, {}).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["checkouts"] = double(found);
}
BENCHMARK(BM_DiscoverCheckouts)->Unit(benchmark::kMillisecond);

// A local source of 200 checkouts (copies of one small repository) and a notes file, indexed once.
struct SyncFixture {
  korvane::TempDir tmp{"korvane-bench-sync"};
  std::string data;
  std::unique_ptr<cas::Cas> cache;

  SyncFixture() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::string code = tmp.path() + "/code";
    std::string first = code + "/repo000";
    for (int f = 0; f < 10; ++f)
      write(first + "/src/m" + std::to_string(f) + ".rs",
            "pub fn m" + std::to_string(f) + "() -> u32 { " + std::to_string(f) + " }\n");
    git(first, {"init", "-q", "-b", "main"});
    git(first, {"add", "-A"});
    git(first, {"commit", "-q", "-m", "first"});
    for (int i = 1; i < 200; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "repo%03d", i);
      fs::copy(first, code + "/" + name, fs::copy_options::recursive);
    }
    write(code + "/notes.md", "# notes\n");
    data = tmp.path() + "/data";
    cache = std::make_unique<cas::Cas>(std::move(cas::Cas::open(data + "/cas")).value());
    Source s;
    s.kind = SourceKind::kLocalDir;
    s.spec = fs::canonical(code).string();
    (void)add_source(data, s);
    (void)sync_all(data, *cache, SyncOptions{});
  }
};

void BM_SyncAllUnchanged(benchmark::State& state) {
  static SyncFixture fixture;
  SyncFixture* fx = &fixture;
  size_t repos = 0;
  for (auto _ : state) {
    auto r = sync_all(fx->data, *fx->cache, SyncOptions{});
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    repos = 0;
    for (const SyncReport& s : *r) repos += s.reports.size();
  }
  state.counters["repos"] = double(repos);
}
BENCHMARK(BM_SyncAllUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
