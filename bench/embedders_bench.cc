// The hash embedder over 1200-byte chunks of real code (the C and C++ headers in /usr/include),
// and the HTTP embedder's cost per batch of 32 vectors of 1024 against a loopback server that
// answers with a fixed reply.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_corpus.h"
#include "core/http_client.h"
#include "core/loopback_http_server.h"
#include "embed/hash_embedder.h"
#include "embed/http_embedder.h"

namespace {

using korvane::LoopbackHttpServer;
using korvane::embed::HashEmbedder;
using korvane::embed::HttpEmbedder;

constexpr size_t kChunk = 1200;

const std::vector<std::string>& chunks() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> c;
    for (const std::string& file : korvane::bench::read_tree("/usr/include", 8u << 20)) {
      for (size_t at = 0; at + kChunk <= file.size(); at += kChunk) {
        c.push_back(file.substr(at, kChunk));
      }
    }
    return c;
  }();
  return out;
}

void BM_HashEmbed1200ByteChunks(benchmark::State& state) {
  HashEmbedder e(512);
  const std::vector<std::string>& c = chunks();
  if (c.empty()) {
    state.SkipWithError("no corpus under /usr/include");
    return;
  }
  // Each thread walks the corpus from its own offset, 64 chunks per call as the pipeline does.
  const size_t batches = c.size() / 64;
  size_t at = (size_t(state.thread_index()) * 997) % batches;
  size_t bytes = 0;
  for (auto _ : state) {
    std::span<const std::string> batch(c.data() + at * 64, 64);
    auto v = e.embed(batch);
    benchmark::DoNotOptimize(v);
    bytes += 64 * kChunk;
    at = (at + 1) % batches;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_HashEmbed1200ByteChunks)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4);

// A reply like a real endpoint's: 32 items of 1024 numbers with about 9 significant digits.
std::string fixed_reply() {
  std::string s = "{\"object\":\"list\",\"data\":[";
  unsigned x = 12345;
  char buf[32];
  for (int i = 0; i < 32; ++i) {
    s += i ? ",{" : "{";
    s += "\"object\":\"embedding\",\"index\":" + std::to_string(i) + ",\"embedding\":[";
    for (int j = 0; j < 1024; ++j) {
      x = x * 1103515245u + 12345u;
      std::snprintf(buf, sizeof buf, "%s%.9f", j ? "," : "", (double(x >> 8) / 16777216.0) - 0.5);
      s += buf;
    }
    s += "]}";
  }
  return s + "],\"model\":\"m\"}";
}

void BM_HttpEmbedBatch32x1024(benchmark::State& state) {
  LoopbackHttpServer server;
  server.script({{200, fixed_reply()}});
  HttpEmbedder e({server.base_url(), "m", "key", 1024});
  std::vector<std::string> texts(32, std::string(kChunk, 'x'));
  for (auto _ : state) {
    auto v = e.embed(texts);
    if (!v.ok()) {
      state.SkipWithError(v.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 32);
}
BENCHMARK(BM_HttpEmbedBatch32x1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transport alone: one small POST and reply on a fresh client (as each embed call makes).
void BM_HttpClientSmallPost(benchmark::State& state) {
  LoopbackHttpServer server;
  server.script({{200, "{}"}});
  const std::string url = server.base_url() + "/v1/embeddings";
  korvane::http::Options o;
  o.https_only = false;
  for (auto _ : state) {
    korvane::http::HttpClient client(o);
    auto r = client.post_json(url, "{\"input\":[\"x\"],\"model\":\"m\"}");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HttpClientSmallPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
