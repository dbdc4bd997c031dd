// Query latency of the semantic, BM25, lexical and hybrid searches over a large real tree: header
// files of /usr/include and the Python standard library, copied (up to a byte budget) into two
// plain folders, indexed and embedded. Every query of bench/eval/python_stdlib_questions.tsv and
// a few identifiers run once to warm the caches, then `rounds` times per search; prints p50 and
// p95 per search, and the cost of a repeated sidecar lookup with unchanged files (which must hand
// back the cached sets and open no segment).
//
//   semantic_bench [MB] [rounds] [hash]   (defaults 160 and 5; "hash": the hash embedder of
//                                          dimension 512 in place of the random-indexing one)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "core/parallel.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "embed/noop_reranker.h"
#include "embed/pipeline.h"
#include "embed/rindex_embedder.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "query/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvane::bench::copy_tree;
using korvane::query::Engine;

// Elapsed milliseconds on the steady clock since `t`; the embedding time divides it by 1000 to
// print seconds, and every search lap records it as is.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Unwraps a Result, or prints "what: error" to stderr and exits with status 1. Every setup step
// and search either yields its value or ends the run, and for searches `what` is the query text,
// which names the failing query.
template <typename T>
T must(korvane::Result<T> r, const std::string& what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Keeps the first tab-separated field of each non-empty line that does not start with '#', from
// the TSV found relative to this source file's path. If that file does not open, only the eight
// fixed queries below remain, so the list is never empty.
std::vector<std::string> queries() {
  std::vector<std::string> out;
  std::ifstream in(fs::path(__FILE__).parent_path() / "eval" / "python_stdlib_questions.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(0, line.find('\t')));
  }
  for (const char* q : {"pthread_mutex_lock", "struct sockaddr_in", "SSL_CTX_new", "def urlsplit",
                        "class ThreadPoolExecutor", "inflateInit2",
                        "memory barrier atomic compare exchange", "parse http header"}) {
    out.push_back(q);
  }
  return out;
}

// One search's per-query laps in ms, and the sum of result counts over the recorded runs only.
struct Timing {
  std::string search;
  std::vector<double> ms;
  size_t hits = 0;
};

// Nearest-rank percentile on a sorted copy: index round(p·(n−1)). For example, with 20 laps and p
// 0.95, 0.95·19 + 0.5 = 18.55, which gives index 18, the second largest. With no laps it returns
// 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int run(int argc, char** argv) {
  uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 160;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  bool use_hash = argc > 3 && std::string(argv[3]) == "hash";
  korvane::TempDir tmp("semantic-bench");
  std::string data = tmp / "data";
  // Headers get half the budget (mb << 19 bytes, 80 MiB at the default 160), minus the skipped
  // folders. Whatever they leave unused stays available to the Python copies.
  uint64_t bytes = copy_tree("/usr/include", tmp / "include", mb << 19, {"boost", "node"});
  for (const auto& e : fs::directory_iterator("/usr/lib")) {
    std::string name = e.path().filename();
    // Each /usr/lib entry whose name starts with python3 copies into the same folder, given what
    // remains of the full mb << 20 budget after the copies before it.
    if (name.rfind("python3", 0) == 0) {
      bytes += copy_tree(e.path(), tmp / "python", (mb << 20) - bytes,
                         {"__pycache__", "dist-packages", "site-packages"});
    }
  }
  // Both folders share one content store and one data folder, indexed as two sources named
  // "include" and "python".
  auto cas = must(korvane::ingest::cas::Cas::open(data + "/cas"), "cas");
  must(korvane::ingest::index_repo_or_folder(tmp / "include", "include", data, cas), "index");
  must(korvane::ingest::index_repo_or_folder(tmp / "python", "python", data, cas), "index");

  std::shared_ptr<korvane::embed::Embedder> embedder;
  if (use_hash) {
    embedder = std::make_shared<korvane::embed::HashEmbedder>(512);
  } else {
    embedder = must(korvane::embed::RandomIndexingEmbedder::open(data), "rindex");
  }
  {
    // The shard set is destroyed at the end of this block, before the engine opens the same data
    // folder.
    auto set = must(korvane::index::ShardSet::open_dir(data + "/shards"), "open");
    auto t = Clock::now();
    must(korvane::embed::pipeline::embed_all_with(set, data, *embedder,
                                                  korvane::embed::pipeline::kDefaultMaxChars),
         "embed");
    std::printf("embedded in %.1f s\n", ms_since(t) / 1000);
  }

  auto engine = must(Engine::open(data), "engine");
  const std::string model = embedder->model_id();
  // This call can succeed yet yield nothing when no vector plane exists for this model. The value
  // is kept so the repeated lookups below can be compared with it.
  auto vectors = must(engine->vec_index(model), "vec_index");
  if (!vectors) {
    std::fprintf(stderr, "no vector plane\n");
    return 1;
  }
  std::printf("corpus: %.1f MB, %zu chunk rows, model %s (dim %zu), 8 threads\n\n",
              double(bytes) / 1e6, size_t(vectors->total_rows()), model.c_str(), embedder->dim());

  std::vector<std::string> qs = queries();
  const size_t limit = 10;
  korvane::embed::NoopReranker noop;
  std::vector<Timing> timings;
  // The order of these names fixes the indices 0 to 5 that `one` uses below.
  for (const char* name : {"semantic leg", "bm25 leg", "lexical (2000 docs, 1 line)", "hybrid rrf",
                           "hybrid combmnz", "hybrid rrf + noop rerank"}) {
    timings.push_back(Timing{name, {}, 0});
  }
  // Each query runs through the six searches in the same order. With `record` false, the laps and
  // hits are discarded.
  auto run_all = [&](bool record) {
    for (const std::string& q : qs) {
      // Times `fn` and, when recording, appends the lap and adds the returned result count.
      auto one = [&](size_t i, auto&& fn) {
        auto t = Clock::now();
        size_t n = fn();
        if (record) {
          timings[i].ms.push_back(ms_since(t));
          timings[i].hits += n;
        }
      };
      one(0, [&] { return must(engine->search_semantic_in(q, limit, *embedder, {}), q).size(); });
      one(1, [&] { return must(engine->search_bm25_in(q, limit, model, {}), q).size(); });
      one(2, [&] {
        // A query that does not parse counts as zero hits, but its lap is still recorded.
        auto parsed = korvane::query::parse(q);
        if (!parsed.ok()) return size_t(0);
        return engine->search_with_cap_lines(*parsed, 50, 2000, 1).hits.size();
      });
      one(3, [&] {
        return must(engine->search_hybrid_in(q, limit, *embedder, korvane::query::FusionAlgo::kRrf,
                                             {}),
                    q)
            .size();
      });
      one(4, [&] {
        return must(engine->search_hybrid_in(q, limit, *embedder,
                                             korvane::query::FusionAlgo::kCombMnz, {}),
                    q)
            .size();
      });
      one(5, [&] {
        return must(engine->search_hybrid_fused_reranked(q, limit, *embedder, noop,
                                                         korvane::query::FusionAlgo::kRrf),
                    q)
            .size();
      });
    }
  };
  // One unrecorded warm-up pass, then `rounds` recorded ones, so each Timing ends with qs.size() ×
  // rounds laps.
  run_all(false);
  for (int r = 0; r < rounds; ++r) run_all(true);

  std::printf("%zu queries x %d rounds, limit %zu\n\n", qs.size(), rounds, limit);
  std::printf("| search | p50 ms | p95 ms | mean hits |\n|---|---|---|---|\n");
  for (const Timing& t : timings) {
    std::printf("| %s | %.2f | %.2f | %.1f |\n", t.search.c_str(), pct(t.ms, 0.5), pct(t.ms, 0.95),
                double(t.hits) / double(std::max<size_t>(1, t.ms.size())));
  }

  // Repeated sidecar lookups with unchanged files: the cached sets come back, no segment opens.
  std::vector<double> lookup;
  bool same = true;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    auto v = must(engine->vec_index(model), "vec_index");
    auto b = must(engine->bm25_index(model), "bm25_index");
    lookup.push_back(ms_since(t));
    // `same` stays true only if every lookup returns a value equal to the one held from before and
    // a non-null BM25 set.
    same = same && v == vectors && b != nullptr;
  }
  std::printf("\nrepeated vec_index + bm25_index, files unchanged: p50 %.3f ms, p95 %.3f ms, %s\n",
              pct(lookup, 0.5), pct(lookup, 0.95),
              same ? "the cached sets every time (no segment opened)" : "SETS REOPENED");
  return 0;
}

// At most 8 threads, so that figures from larger machines compare with the usual ones.
int main(int argc, char** argv) {
  int rc = 0;
  // `run` executes inside the arena, and its exit code comes out through the captured `rc`.
  korvane::parallel::Arena(8).execute([&] { rc = run(argc, argv); });
  return rc;
}
