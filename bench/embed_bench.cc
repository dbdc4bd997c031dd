// The embedding pipeline on a large real tree: header files of /usr/include and the Python
// standard library, copied (up to a byte budget) into two plain folders and indexed. Measures a
// bare chunking pass, full rebuilds with the hash embedder (dims 512 and 2048) and the
// random-indexing embedder, an unchanged incremental rerun, a rerun after one edited file, and a
// compaction of nine segments. Peak RSS of a phase is the kernel's high-water mark, reset before
// the phase (/proc/self/clear_refs). Prints one table.
//
//   embed_bench [MB [hash]]   (MB: the corpus budget, half from each tree, default 64; "hash"
//                              leaves out the random-indexing rebuild)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/bench_process.h"
#include "core/parallel.h"
#include "core/temp_dir.h"
#include "embed/compaction.h"
#include "embed/hash_embedder.h"
#include "embed/pipeline.h"
#include "embed/rindex_embedder.h"
#include "embed/segment_stats.h"
#include "index/shard_set.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/worktree.h"

namespace {

namespace fs = std::filesystem;
namespace pl = korvane::embed::pipeline;
using Clock = std::chrono::steady_clock;
using korvane::bench::copy_tree;
using korvane::bench::cpu_secs;
using korvane::bench::reset_peak;
using korvane::bench::status_kb;

double secs_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Counts the entries directly in `dir`, subfolders included, without recursing. If the folder
// cannot be opened, `ec` is set, the loop does not run and the result is 0.
size_t count_files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    (void)e;
    ++n;
  }
  return n;
}

// Maps each file in the vec and bm25 folders to its last write time. Two snapshots differ if a run
// added, removed or rewrote any plane file. A missing folder adds nothing.
std::map<std::string, fs::file_time_type> plane_files(const std::string& data) {
  std::map<std::string, fs::file_time_type> out;
  for (const char* p : {"vec", "bm25"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data + "/" + p, ec)) {
      out[e.path().string()] = e.last_write_time();
    }
  }
  return out;
}

[[noreturn]] void die(const std::string& what, const korvane::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.to_string().c_str());
  std::exit(1);
}

// Unwraps a result or exits the process with `what` and the error, so each later step can assume
// the step before it succeeded.
template <typename T>
T must(korvane::Result<T> r, const std::string& what) {
  if (!r.ok()) die(what, r.error());
  return std::move(*r);
}

// A zero in `chunks`, `mb` or `peak_kb` prints as "-" in the derived columns.
struct Row {
  std::string phase;
  double secs = 0;
  double cpu = 0;  // CPU seconds over all threads
  uint64_t chunks = 0;
  // The corpus size in MB of 1e6 bytes. It is 0 in rows where throughput over the corpus means
  // nothing.
  double mb = 0;
  // The rise of the kernel's high-water mark over the RSS measured after the reset, not the
  // absolute RSS.
  uint64_t peak_kb = 0;
  std::string note;
};

// "MB/s at 8 CPUs" is 8 * mb / cpu, the rate if eight threads stayed busy: 64 MB over 32 CPU
// seconds gives 16. `substr` trims the six decimals of `std::to_string` to a short field.
void print(const std::vector<Row>& rows) {
  std::printf(
      "| phase | wall s | CPU s | MB/s | MB/s at 8 CPUs | chunks/s | peak RSS KB/chunk | note "
      "|\n|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %.2f | %.2f | %s | %s | %s | %s | %s |\n", r.phase.c_str(), r.secs, r.cpu,
                r.mb > 0 ? std::to_string(r.mb / r.secs).substr(0, 6).c_str() : "-",
                r.mb > 0 && r.cpu > 0 ? std::to_string(8 * r.mb / r.cpu).substr(0, 6).c_str() : "-",
                r.chunks > 0 ? std::to_string(uint64_t(double(r.chunks) / r.secs)).c_str() : "-",
                r.peak_kb > 0 && r.chunks > 0
                    ? std::to_string(double(r.peak_kb) / double(r.chunks)).substr(0, 5).c_str()
                    : "-",
                r.note.c_str());
  }
}

}  // namespace

int run(int argc, char** argv) {
  // `mb << 19` is half the budget in bytes, and it goes to /usr/include: 64 gives 32 MiB. Each
  // python3* folder then gets what is left of `mb << 20`.
  uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 64;
  korvane::TempDir tmp("embed-bench");
  std::string data = tmp / "data";
  uint64_t bytes = copy_tree("/usr/include", tmp / "include", mb << 19, {"boost", "node"});
  for (const auto& e : fs::directory_iterator("/usr/lib")) {
    std::string name = e.path().filename();
    if (name.rfind("python3", 0) == 0) {
      bytes += copy_tree(e.path(), tmp / "python", (mb << 20) - bytes,
                         {"__pycache__", "dist-packages", "site-packages"});
    }
  }
  // Both copied folders are indexed as the repos "include" and "python" into `data`, sharing one
  // CAS.
  auto cas = must(korvane::ingest::cas::Cas::open(data + "/cas"), "cas");
  must(korvane::ingest::index_repo_or_folder(tmp / "include", "include", data, cas), "index");
  must(korvane::ingest::index_repo_or_folder(tmp / "python", "python", data, cas), "index");
  // The shard set is reopened through this lambda after each reindex, so `set` sees the edited
  // documents.
  auto shards = [&] { return must(korvane::index::ShardSet::open_dir(data + "/shards"), "open"); };
  korvane::index::ShardSet set = shards();
  std::vector<std::string> repos = {"include", "python"};
  double corpus_mb = double(bytes) / 1e6;
  std::printf("corpus: %.1f MB in %zu documents, 8 threads\n\n", corpus_mb,
              set.visible_docs().size());
  std::vector<Row> rows;

  // A bare chunking pass.
  auto t = Clock::now();
  // The bare chunking pass is the baseline. Its chunk count is reused for the unchanged rerun, and
  // its time becomes that row's percentage.
  double c0 = cpu_secs();
  uint64_t chunks = 0;
  for (const std::string& r : repos) {
    chunks += must(pl::chunk_repo(set, r, pl::kDefaultMaxChars, std::nullopt), "chunk").size();
  }
  double bare = secs_since(t);
  rows.push_back({"chunk_repo alone", bare, cpu_secs() - c0, chunks, corpus_mb, 0, ""});

  // Resets the peak before timing and reads VmHWM right after, so the row's peak covers this
  // rebuild alone. The chunk count is the sum over the reports.
  auto rebuild = [&](const korvane::embed::Embedder& e, const std::string& label) {
    uint64_t base = reset_peak();
    auto t0 = Clock::now();
    double cpu0 = cpu_secs();
    auto reports = must(pl::embed_all_with(set, data, e, pl::kDefaultMaxChars), "rebuild");
    double s = secs_since(t0);
    uint64_t peak = status_kb("VmHWM:") - base;
    uint64_t n = 0;
    for (const auto& r : reports) n += r.chunks;
    rows.push_back(
        {label, s, cpu_secs() - cpu0, n, corpus_mb, peak, "dim " + std::to_string(e.dim())});
  };
  // Both rebuilds share one label and differ only in the note's dim. The 512-wide `hash` embedder
  // goes last and is the one the incremental runs and the compaction below use.
  korvane::embed::HashEmbedder wide(2048);
  rebuild(wide, "full rebuild, hash");
  korvane::embed::HashEmbedder hash(512);
  rebuild(hash, "full rebuild, hash");

  // Unchanged rerun: every file compared, nothing written.
  auto before = plane_files(data);
  t = Clock::now();
  c0 = cpu_secs();
  must(pl::embed_incremental_with(set, data, repos, std::nullopt, nullptr, hash,
                                  pl::kDefaultMaxChars),
       "rerun");
  double rerun = secs_since(t);
  // The note gives the rerun as a percentage of the bare chunking pass: 0.5 s against 2 s prints
  // "25 %". The plane snapshots then tell whether anything was written.
  rows.push_back({"unchanged rerun, hash", rerun, cpu_secs() - c0, chunks, corpus_mb, 0,
                  std::to_string(int(100 * rerun / bare)) + " % of chunk_repo; " +
                      (plane_files(data) == before ? "no file written" : "FILES WRITTEN")});

  // One edited file, then eight more runs of one edit each: nine segments.
  std::string victim;
  // The first .py file in iteration order is the one edited.
  for (const auto& e : fs::recursive_directory_iterator(tmp / "python")) {
    if (e.is_regular_file() && e.path().extension() == ".py") {
      victim = e.path();
      break;
    }
  }
  // Each pass appends a line to the same file, reindexes the python worktree, reopens the shards
  // and runs the incremental embed. Only the first pass is recorded as a row.
  for (int i = 0; i < 8; ++i) {
    std::ofstream(victim, std::ios::app) << "\n# edit " << i << "\n";
    must(korvane::ingest::reindex_worktree_cached("python", data, cas, nullptr), "reindex");
    set = shards();
    t = Clock::now();
    c0 = cpu_secs();
    must(pl::embed_incremental_with(set, data, repos, std::nullopt, nullptr, hash,
                                    pl::kDefaultMaxChars),
         "edit");
    if (i == 0)
      rows.push_back({"one edited file, hash", secs_since(t), cpu_secs() - c0, 0, 0, 0, ""});
  }
  // Segment counts before and after are compared in the note, with the row count and dead rows
  // taken from the state before.
  auto stats = korvane::embed::index::segment_stats(data + "/vec", hash.model_id());
  uint64_t base = reset_peak();
  t = Clock::now();
  c0 = cpu_secs();
  // `false` leaves the merge to the segment-count rule instead of forcing every segment into one.
  bool merged = must(pl::compact_vectors_opts(data, hash.model_id(), false), "compact");
  double compact_s = secs_since(t);
  auto after = korvane::embed::index::segment_stats(data + "/vec", hash.model_id());
  rows.push_back({"compaction of " + std::to_string(stats.segments) + " segments, hash", compact_s,
                  cpu_secs() - c0, stats.rows, 0, status_kb("VmHWM:") - base,
                  std::string(merged ? "merged" : "NOT MERGED") + ": " +
                      std::to_string(stats.segments) + " -> " + std::to_string(after.segments) +
                      " segments, " + std::to_string(stats.rows) + " rows, " +
                      std::to_string(stats.deleted) + " dead"});

  // The random-indexing rebuild runs unless the second argument is exactly "hash". Its embedder
  // keeps its files under tmp/ri.
  if (argc <= 2 || std::string_view(argv[2]) != "hash") {
    auto ri = must(korvane::embed::RandomIndexingEmbedder::open(tmp / "ri"), "rindex");
    rebuild(*ri, "full rebuild, rindex");
  }

  print(rows);
  std::printf("\nplane files: %zu in vec, %zu in bm25\n", count_files(data + "/vec"),
              count_files(data + "/bm25"));
  return 0;
}

// At most 8 threads, so that figures from larger machines compare with the usual ones.
int main(int argc, char** argv) {
  int rc = 0;
  // `run` executes inside an arena of 8 threads, and its exit code is passed out through `rc`,
  // captured by reference.
  korvane::parallel::Arena(8).execute([&] { rc = run(argc, argv); });
  return rc;
}
