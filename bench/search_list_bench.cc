// The lexical searches of a query list against a data folder, in process, from several threads at
// once: the engine's share of what bench/http_load.sh measures over HTTP.
//
//   search_list_bench --data DIR --queries FILE [--threads N] [--seconds S] [--limit N]
//
// Each thread walks the list (one query a line, as `GET /search?q=` receives it) from its own
// offset for S seconds. Prints the searches per second, p50/p99 latency, and per search the mean
// candidates, verified documents and hits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "query/engine.h"
#include "query/query.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadTotals {
  std::vector<double> ms;
  std::vector<double> per_query_ms;  // summed time of each query of the list
  std::vector<size_t> per_query_runs;
  size_t candidates = 0, verified = 0, hits = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string data, queries_file;
  unsigned threads = 8;
  double seconds = 10;
  size_t limit = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--data") data = argv[i + 1];
    if (a == "--queries") queries_file = argv[i + 1];
    if (a == "--threads") threads = unsigned(std::atoi(argv[i + 1]));
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--limit") limit = size_t(std::atoll(argv[i + 1]));
  }
  if (data.empty() || queries_file.empty() || threads == 0) {
    std::fprintf(stderr,
                 "usage: search_list_bench --data DIR --queries FILE [--threads N] "
                 "[--seconds S] [--limit N]\n");
    return 2;
  }
  std::vector<korvane::query::Query> queries;
  std::vector<std::string> texts;
  std::ifstream in(queries_file);
  for (std::string line; std::getline(in, line);) {
    auto q = korvane::query::parse(line);
    if (!q.ok()) continue;
    queries.push_back(std::move(*q));
    texts.push_back(line);
  }
  if (queries.empty()) {
    std::fprintf(stderr, "no queries in %s\n", queries_file.c_str());
    return 2;
  }
  auto engine = korvane::query::Engine::open(data);
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.error().to_string().c_str());
    return 1;
  }
  // As the server readies its engine: verified contents (and trigram lists) are kept.
  (*engine)->keep_verified_contents();
  const korvane::query::Engine& e = **engine;

  std::vector<ThreadTotals> totals(threads);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ThreadTotals& tt = totals[t];
      tt.per_query_ms.assign(queries.size(), 0);
      tt.per_query_runs.assign(queries.size(), 0);
      for (size_t n = t * queries.size() / threads; Clock::now() < end; ++n) {
        const size_t qi = n % queries.size();
        const auto& q = queries[qi];
        korvane::query::SearchStats st;
        const auto t0 = Clock::now();
        auto r = e.search_with_cap_lines(q, limit, korvane::query::kDefaultMaxDocs, 1, &st);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        tt.ms.push_back(ms);
        tt.per_query_ms[qi] += ms;
        tt.per_query_runs[qi] += 1;
        tt.candidates += st.candidates;
        tt.verified += st.verified;
        tt.hits += r.hits.size();
      }
    });
  }
  for (std::thread& w : workers) w.join();

  ThreadTotals all;
  for (ThreadTotals& tt : totals) {
    all.ms.insert(all.ms.end(), tt.ms.begin(), tt.ms.end());
    all.candidates += tt.candidates;
    all.verified += tt.verified;
    all.hits += tt.hits;
  }
  std::sort(all.ms.begin(), all.ms.end());
  const double n = double(all.ms.size());
  auto pct = [&](double p) { return all.ms[std::min(all.ms.size() - 1, size_t(p * n))]; };
  std::printf("| threads | searches/s | p50 ms | p99 ms | candidates | verified | hits |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::printf("| %u | %.0f | %.2f | %.2f | %.1f | %.1f | %.1f |\n", threads, n / seconds, pct(0.5),
              pct(0.99), double(all.candidates) / n, double(all.verified) / n,
              double(all.hits) / n);
  // The slowest queries by mean time.
  std::vector<std::pair<double, size_t>> slow;
  for (size_t i = 0; i < queries.size(); ++i) {
    double sum = 0;
    size_t runs = 0;
    for (const ThreadTotals& tt : totals) {
      sum += tt.per_query_ms[i];
      runs += tt.per_query_runs[i];
    }
    if (runs > 0) slow.emplace_back(sum / double(runs), i);
  }
  std::sort(slow.rbegin(), slow.rend());
  std::printf("\nslowest queries (mean ms):");
  for (size_t i = 0; i < std::min<size_t>(slow.size(), 8); ++i) {
    std::printf(" %s %.2f;", texts[slow[i].second].c_str(), slow[i].first);
  }
  std::printf("\n");
  return 0;
}
