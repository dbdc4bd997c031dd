// Re-indexing a large tree by content: with the worktree cache an unchanged tree costs one
// status query per file (plus the listing), and one edited file costs one read, one extraction
// and one small shard. Run on a generated tree of 5,000 source files in a git checkout and in a
// plain folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "index/shard_set.h"
#include "ingest/cas.h"
#include "ingest/child_process.h"
#include "ingest/content_delta.h"
#include "ingest/first_index.h"
#include "ingest/plain_folder.h"
#include "ingest/repo_state.h"
#include "ingest/worktree.h"

namespace {

using namespace korvane::ingest;

// File i goes to src/m(i % 50)/f(i).rs, so the 5,000 files fill 50 directories of 100; the
// unchanged benchmarks report this many items per iteration.
constexpr int kFiles = 5000;

// Creates missing parent directories, then truncates and rewrites in binary mode; used both for
// setup and for the untimed edits.
void write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Deterministic 20-function text; version only shifts each multiplier (f + version), so source(7,
// 0) and source(7, 1001) differ in content.
std::string source(int i, int version) {
  std::string s = "// generated file " + std::to_string(i) + "\n";
  for (int f = 0; f < 20; ++f) {
    s += "pub fn item_" + std::to_string(i) + "_" + std::to_string(f) + "(x: u64) -> u64 {\n";
    s += "    let y = x * " + std::to_string(f + version) + ";\n    helper_" + std::to_string(f) +
         "(y) + " + std::to_string(i) + "\n}\n\n";
  }
  return s;
}

// Any spawn error or failed exit aborts the run, since later benchmarks need the git checkout.
void run(const std::vector<std::string>& argv) {
  ChildOptions o;
  auto r = run_child(argv, o);
  if (!r.ok() || !r->success()) std::abort();
}

// A git checkout and a plain folder holding the same tree, indexed once into one shared data
// folder and content store under the names repo and folder.
struct Fixture {
  std::string base, data, repo, folder;
  std::optional<cas::Cas> cas;

  Fixture() {
    char tmpl[] = "/tmp/korvane-reindex-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    data = base + "/data";
    repo = base + "/repo";
    folder = base + "/folder";
    for (int i = 0; i < kFiles; ++i) {
      std::string rel = "src/m" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".rs";
      write(repo + "/" + rel, source(i, 0));
      write(folder + "/" + rel, source(i, 0));
    }
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    // Git runs after system and global config are switched off above; the commit supplies its own
    // identity so it needs no config.
    run({"git", "-C", repo, "init", "-q"});
    run({"git", "-C", repo, "add", "-A"});
    run({"git", "-C", repo, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m",
         "x"});
    // The store opens only once data is known, and both trees are indexed through it before any
    // benchmark runs.
    cas.emplace(std::move(cas::Cas::open(data + "/cas")).value());
    if (!index_repo_or_folder(repo, "repo", data, *cas).ok()) std::abort();
    if (!index_repo_or_folder(folder, "folder", data, *cas).ok()) std::abort();
  }
  // Removes the whole temporary tree, data and content store included.
  ~Fixture() { std::filesystem::remove_all(base); }
};

// Built on first call and shared by all benchmarks; each calls it before its timing loop, so setup
// is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WorktreeUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  WorktreeCache cache;
  // One untimed pass fills the cache, so the loop times only the cached path, where every call
  // must add nothing.
  if (!reindex_worktree_cached("repo", f.data, *f.cas, &cache).ok()) std::abort();
  for (auto _ : state) {
    auto r = reindex_worktree_cached("repo", f.data, *f.cas, &cache);
    if (!r.ok() || r->added != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_WorktreeUnchanged)->Unit(benchmark::kMillisecond);

void BM_WorktreeListingOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = git_ls_files(f.repo);
    if (!r.ok()) std::abort();
  }
}
BENCHMARK(BM_WorktreeListingOnly)->Unit(benchmark::kMillisecond);

void BM_WorktreeReadOnly(benchmark::State& state) {
  Fixture& f = fixture();
  WorktreeCache cache;
  if (!read_worktree(f.repo, &cache).ok()) std::abort();
  for (auto _ : state) {
    auto r = read_worktree(f.repo, &cache);
    if (!r.ok()) std::abort();
  }
}
BENCHMARK(BM_WorktreeReadOnly)->Unit(benchmark::kMillisecond);

void BM_PlainFolderReadOnly(benchmark::State& state) {
  Fixture& f = fixture();
  // State saved for folder by the fixture's indexing; the cache is filled once before timing, as
  // in the worktree case.
  auto st = load_state(f.data, "folder");
  WorktreeCache cache;
  if (!read_plain_tree_cached(*st, f.data, &cache).ok()) std::abort();
  for (auto _ : state) {
    auto r = read_plain_tree_cached(*st, f.data, &cache);
    if (!r.ok()) std::abort();
  }
}
BENCHMARK(BM_PlainFolderReadOnly)->Unit(benchmark::kMillisecond);

// The floor of an unchanged re-index: one status query per file of the tree.
void BM_StatEveryFileBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  // Paths are built before the loop so only the stat calls are timed.
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i)
    paths.push_back(f.folder + "/src/m" + std::to_string(i % 50) + "/f" + std::to_string(i) +
                    ".rs");
  for (auto _ : state) {
    for (const std::string& p : paths) {
      struct stat st;
      benchmark::DoNotOptimize(::stat(p.c_str(), &st));
    }
  }
}
BENCHMARK(BM_StatEveryFileBaseline)->Unit(benchmark::kMillisecond);

void BM_OpenSetAndVisibleList(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Opening is inside the loop, so each iteration times the open plus listing what folder has
    // visible.
    auto set = korvane::index::ShardSet::open_dir(f.data + "/shards");
    if (!set.ok()) std::abort();
    benchmark::DoNotOptimize(repo_visible(*set, "folder").size());
  }
}
BENCHMARK(BM_OpenSetAndVisibleList)->Unit(benchmark::kMillisecond);

void BM_WorktreeOneEdit(benchmark::State& state) {
  Fixture& f = fixture();
  WorktreeCache cache;
  if (!reindex_worktree_cached("repo", f.data, *f.cas, &cache).ok()) std::abort();
  int v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The write is untimed; v grows (1001, 1002, ...) so every write changes the content,
    // otherwise nothing would be added and the check below would abort.
    write(f.repo + "/src/m7/f7.rs", source(7, 1000 + ++v));
    state.ResumeTiming();
    auto r = reindex_worktree_cached("repo", f.data, *f.cas, &cache);
    if (!r.ok() || r->added != 1) std::abort();
  }
}
BENCHMARK(BM_WorktreeOneEdit)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlainFolderUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  auto st = load_state(f.data, "folder");
  WorktreeCache cache;
  if (!reindex_dir(*st, f.data, *f.cas, &cache).ok()) std::abort();
  for (auto _ : state) {
    auto r = reindex_dir(*st, f.data, *f.cas, &cache);
    if (!r.ok() || r->added != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainFolderUnchanged)->Unit(benchmark::kMillisecond);

void BM_PlainFolderOneEdit(benchmark::State& state) {
  Fixture& f = fixture();
  auto st = load_state(f.data, "folder");
  WorktreeCache cache;
  if (!reindex_dir(*st, f.data, *f.cas, &cache).ok()) std::abort();
  int v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Edits a different file than the worktree case, with the same untimed write and growing
    // version.
    write(f.folder + "/src/m9/f9.rs", source(9, 1000 + ++v));
    state.ResumeTiming();
    auto r = reindex_dir(*st, f.data, *f.cas, &cache);
    if (!r.ok() || r->added != 1) std::abort();
  }
}
BENCHMARK(BM_PlainFolderOneEdit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
