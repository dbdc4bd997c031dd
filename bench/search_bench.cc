// Lexical search latency on a large folder of real code, next to ripgrep on the same folder.
//
//   search_bench [--folder DIR] [--index DIR] [--reps N] [--no-rg] [--rebuild] [--only NAME]
//       Indexes DIR once (default /usr/include) into shards under the index folder (kept for later
//       runs), then runs a fixed set of queries and prints p50/p95 latency per query in process,
//       the candidates and documents verified, and ripgrep's wall time for the same search.
//   search_bench [--folder DIR] [--index DIR] --hits QUERY
//       Prints "path:line" for every hit of QUERY (no limits), for bench/compare_rg.sh.
//
// Every regular file of at most 4 MiB is indexed (symbolic links are not followed), so that the
// files searched are the ones `rg --text --no-ignore --hidden --max-filesize 4M` reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/grams.h"
#include "core/parallel.h"
#include "index/shard_writer.h"
#include "query/engine.h"
#include "symbols/extract.h"
#include "types/blob_id.h"
#include "types/lang.h"

namespace fs = std::filesystem;
using korvane::query::Engine;
using korvane::query::SearchResult;
using korvane::query::SearchStats;

namespace {

// Matches rg's --max-filesize 4M, so both sides search the same files.
constexpr uint64_t kMaxFile = 4 * 1024 * 1024;
// Target shard size: a shard closes once the files given to it reach this many bytes.
constexpr uint64_t kShardBytes = 48ull * 1024 * 1024;

struct Options {
  std::string folder = "/usr/include";
  std::string index = "/tmp/korvane-search-bench";
  int reps = 40;
  bool rg = true;
  bool rebuild = false;
  std::string hits_query;
  bool hits = false;
  std::string only;  // run only the queries whose name contains this text
};

struct FileEntry {
  std::string rel;
  uint64_t size;
};

// Skips symbolic links and anything not a regular file; an iteration error ends the walk with what
// was listed so far. Sorting by path keeps shard contents and repo ids stable across builds of an
// unchanged folder.
std::vector<FileEntry> list_files(const std::string& folder) {
  std::vector<FileEntry> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    uint64_t size = it->file_size();
    if (size > kMaxFile) continue;
    out.push_back({fs::relative(it->path(), folder).string(), size});
  }
  std::sort(out.begin(), out.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; });
  return out;
}

std::string repo_of(const std::string& rel) {
  size_t slash = rel.find('/');
  return slash == std::string::npos ? "top" : rel.substr(0, slash);
}

// Writes the folder's files into shards of about kShardBytes each.
bool build_index(const Options& o) {
  // Old shards are wiped first, so a rebuild never mixes with earlier output.
  std::string shard_dir = o.index + "/shards";
  fs::remove_all(shard_dir);
  fs::create_directories(shard_dir);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<FileEntry> files = list_files(o.folder);
  size_t start = 0;
  uint64_t total = 0;
  while (start < files.size()) {
    // The loop below takes files until the shard reaches kShardBytes, so a shard can overrun by
    // one file: with 4 MiB files, twelve files reach 48 MiB and close it.
    size_t end = start;
    uint64_t bytes = 0;
    while (end < files.size() && (bytes < kShardBytes || end == start)) bytes += files[end++].size;
    // One slot per file, filled in parallel; each task writes only its own docs[i], so no locking
    // is needed.
    struct Prepared {
      korvane::DocMeta meta;
      std::string content;
      korvane::ExtractedArtifact art;
    };
    std::vector<Prepared> docs(end - start);
    korvane::parallel::for_each(0, docs.size(), [&](size_t i) {
      const FileEntry& f = files[start + i];
      std::ifstream in(fs::path(o.folder) / f.rel, std::ios::binary);
      Prepared& p = docs[i];
      p.content.assign(std::istreambuf_iterator<char>(in), {});
      p.meta.path = f.rel;
      p.meta.blob = korvane::BlobId::from_content(p.content);
      p.meta.size = uint32_t(p.content.size());
      p.meta.lang = korvane::lang_from_path(f.rel);
      p.art.grams = korvane::grams::extract(p.content);
      auto sc = korvane::symbols::extract(p.meta.lang, p.content);
      p.art.symbols = std::move(sc.symbols);
      p.art.calls = std::move(sc.calls);
      p.art.size = p.meta.size;
      p.art.lang = p.meta.lang;
    });
    // Repo names of this shard only: ids index this list, which starts empty for each shard, so
    // one repo can get different ids in different shards.
    std::vector<std::string> repos;
    auto writer = korvane::index::ShardWriter::create(shard_dir);
    if (!writer.ok()) {
      std::cerr << writer.error().to_string() << "\n";
      return false;
    }
    for (Prepared& p : docs) {
      std::string repo = repo_of(p.meta.path);
      auto it = std::find(repos.begin(), repos.end(), repo);
      // The id is taken before push_back, so a new repo gets the old list size, its index once
      // pushed: with repos = [c++], linux gets 1.
      p.meta.repo_id = uint32_t(it - repos.begin());
      if (it == repos.end()) repos.push_back(repo);
      total += p.content.size();
      // total is added above because this move leaves p's fields unusable.
      auto added = writer->add_doc(std::move(p.meta), std::move(p.content), std::move(p.art));
      if (!added.ok()) {
        std::cerr << added.error().to_string() << "\n";
        return false;
      }
    }
    // finish consumes the writer, so each shard is written by a fresh writer created above.
    auto done = std::move(*writer).finish(repos);
    if (!done.ok()) {
      std::cerr << done.error().to_string() << "\n";
      return false;
    }
    start = end;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "indexed %zu files, %.1f MiB, in %.1f s\n", files.size(),
               double(total) / (1024 * 1024), secs);
  return true;
}

// Wraps in single quotes; each quote inside becomes '\'' (close, escaped quote, reopen), so a'b
// becomes 'a'\''b'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Median wall time of `runs` runs of a shell command, in milliseconds.
double time_command(const std::string& cmd, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // Only a failure to run the shell gives -1; a nonzero exit, such as rg finding no match, is
    // timed like any other.
    if (std::system(cmd.c_str()) == -1) return -1;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The middle entry after sorting; for the three runs used below, the second fastest.
  return ms[ms.size() / 2];
}

// Takes v by value so the caller's order stays; rounds to the nearest rank: with 40 samples and p
// = 0.95, 0.95 × 39 + 0.5 = 37.55 picks index 37.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct BenchQuery {
  const char* name;
  const char* query;
  const char* rg_args;  // the same search for rg
};

// Each rg_args mirrors its query: path: and repo: filters become globs on the paths relative to
// the folder rg runs in, and the exact-case query omits -i.
const BenchQuery kQueries[] = {
    {"selective identifier", "pthread_mutex_timedlock", "-i -F pthread_mutex_timedlock"},
    {"selective, exact case", "BZ2_bzCompressInit", "-F BZ2_bzCompressInit"},
    {"common word", "return", "-i -F return"},
    {"case-insensitive literal", "case:no EINVAL", "-i -F EINVAL"},
    {"phrase", "\"static inline int\"", "-i -F 'static inline int'"},
    {"regex with literals", "/memcpy\\s*\\(/", "'memcpy\\s*\\('"},
    {"regex alternation", "/pthread_(mutex|cond)_init/", "'pthread_(mutex|cond)_init'"},
    {"regex without literals", "/[A-Z]{4,}_MAX\\b/", "'[A-Z]{4,}_MAX\\b'"},
    {"two-byte literal", "xz", "-i -F xz"},
    {"filtered: path", "socket path:linux/", "-i -F socket -g 'linux/**'"},
    {"filtered: repo", "allocator repo:c++", "-i -F allocator -g 'c++/**'"},
    {"filtered: lang, no match", "mutex lang:rust", "-i -F mutex -g '*.rs'"},
};

// Prints one markdown row per query whose name contains --only; an empty --only matches every
// name.
int run_table(const Options& o, const Engine& engine) {
  std::printf("| query | text | p50 ms | p95 ms | candidates | verified | hits | rg ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const BenchQuery& b : kQueries) {
    if (std::string_view(b.name).find(o.only) == std::string_view::npos) continue;
    auto q = korvane::query::parse(b.query);
    if (!q.ok()) {
      std::fprintf(stderr, "%s: %s\n", b.query, q.error().to_string().c_str());
      return 1;
    }
    SearchStats st;
    // An untimed first search fills st and supplies the hits and truncation shown; the timed runs
    // below pass no stats.
    SearchResult warm =
        engine.search_with_cap_lines(*q, 50, korvane::query::kDefaultMaxDocs, 1, &st);
    // Scans read up to 64 MiB per search: fewer repetitions keep the run short.
    int reps = st.scanned ? std::max(5, o.reps / 8) : o.reps;
    // With --reps 40 a scanning query runs max(5, 5) = 5 times; with --reps 8, max(5, 1) = 5.
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      SearchResult r = engine.search_with_cap_lines(*q, 50, korvane::query::kDefaultMaxDocs, 1);
      benchmark::DoNotOptimize(r);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    double rg_ms = -1;
    if (o.rg) {
      // rg runs from inside the folder so its paths are relative like the indexed ones; output is
      // thrown away and the median of three runs kept.
      std::string cmd = "cd " + shell_quote(o.folder) +
                        " && rg --no-config -n --text --no-ignore --hidden --max-filesize 4M " +
                        b.rg_args + " > /dev/null 2>&1";
      rg_ms = time_command(cmd, 3);
    }
    std::string text = b.query;
    // Escapes each | as \| for the markdown cell; p += 2 steps past the inserted backslash and the
    // pipe, so (mutex|cond) prints as (mutex\|cond).
    for (size_t p = 0; (p = text.find('|', p)) != std::string::npos; p += 2) text.insert(p, "\\");
    // (scan) marks a query answered by scanning, + a truncated hit list, and rg ms is -1 under
    // --no-rg.
    std::printf("| %s | `%s` | %.2f | %.2f | %zu%s | %zu | %zu%s | %.0f |\n", b.name, text.c_str(),
                percentile(ms, 0.5), percentile(ms, 0.95), st.candidates,
                st.scanned ? " (scan)" : "", st.verified, warm.hits.size(),
                warm.truncated ? "+" : "", rg_ms);
    std::fflush(stdout);
  }
  return 0;
}

// Every cap set to SIZE_MAX so all hits print; a parse error returns 2, and truncation goes to
// stderr so stdout holds only path:line lines.
int print_hits(const Engine& engine, const std::string& text) {
  auto q = korvane::query::parse(text);
  if (!q.ok()) {
    std::fprintf(stderr, "%s\n", q.error().to_string().c_str());
    return 2;
  }
  SearchResult r = engine.search_with_cap_lines(*q, SIZE_MAX, SIZE_MAX, SIZE_MAX);
  for (const korvane::SearchHit& h : r.hits) std::printf("%s:%u\n", h.path.c_str(), h.line);
  if (r.truncated) std::fprintf(stderr, "truncated\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given last without a value reads as an empty string; for --reps that is atoi of
    // empty, 0, raised to 1.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--folder") {
      o.folder = next();
    } else if (a == "--index") {
      o.index = next();
    } else if (a == "--reps") {
      o.reps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--no-rg") {
      o.rg = false;
    } else if (a == "--rebuild") {
      o.rebuild = true;
    } else if (a == "--only") {
      o.only = next();
    } else if (a == "--hits") {
      o.hits = true;
      o.hits_query = next();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  o.folder = fs::absolute(o.folder).lexically_normal().string();
  // Shards are built on --rebuild or when none exist; otherwise existing shards are reused
  // whatever folder built them.
  if (o.rebuild || !fs::is_directory(o.index + "/shards")) {
    if (!build_index(o)) return 1;
  }
  auto engine = Engine::open(o.index);
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.error().to_string().c_str());
    return 1;
  }
  if (o.hits) return print_hits(**engine, o.hits_query);
  auto st = (*engine)->stats();
  std::printf("%llu documents, %.1f MiB raw, %llu shards, %u threads\n\n",
              (unsigned long long)st.doc_count, double(st.total_raw_bytes) / (1024 * 1024),
              (unsigned long long)st.shard_count, unsigned(std::thread::hardware_concurrency()));
  return run_table(o, **engine);
}
