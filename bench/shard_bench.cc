// Shard files on real source text (the machine's /usr/include): write throughput, opening a set
// of shards, posting-list decoding and content decompression.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/grams.h"
#include "index/shard.h"
#include "index/shard_set.h"
#include "index/shard_writer.h"
#include "types/blob_id.h"
#include "types/codec.h"

namespace {

using namespace korvane;
using namespace korvane::index;

struct Doc {
  DocMeta meta;
  std::string content;
  ExtractedArtifact artifact;
};

// Up to 24 MiB of headers, each with its grams.
const std::vector<Doc>& corpus() {
  static std::vector<Doc> docs = [] {
    std::vector<Doc> out;
    size_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
         it != std::filesystem::recursive_directory_iterator() && total < (24u << 20);
         it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      Doc d;
      d.content = ss.str();
      if (d.content.empty() || d.content.size() > (1u << 20)) continue;
      d.meta.path = it->path().string();
      d.meta.blob = BlobId::from_content(d.content);
      d.meta.size = uint32_t(d.content.size());
      d.meta.lang = Lang::kCpp;
      d.artifact.grams = grams::extract(d.content);
      d.artifact.size = d.meta.size;
      d.artifact.lang = d.meta.lang;
      total += d.content.size();
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

std::string write(const std::string& dir, size_t first, size_t count) {
  const auto& docs = corpus();
  auto w = ShardWriter::create(dir);
  for (size_t i = first; i < first + count && i < docs.size(); ++i)
    (void)w->add_doc(docs[i].meta, docs[i].content, docs[i].artifact);
  return *std::move(*w).finish({"bench"});
}

// Documents per shard as the argument; bytes are content bytes.
void BM_WriteShard(benchmark::State& state) {
  std::string dir = make_temp_dir();
  const auto& docs = corpus();
  size_t count = std::min<size_t>(size_t(state.range(0)), docs.size());
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += docs[i].content.size();
  for (auto _ : state) {
    std::string path = write(dir, 0, count);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteShard)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

// A folder of N shards of 100 documents each: open_dir, and open_dir plus the visible cache.
void BM_OpenSet(benchmark::State& state) {
  std::string dir = make_temp_dir();
  size_t n = size_t(state.range(0));
  for (size_t s = 0; s < n; ++s) write(dir, (s * 100) % corpus().size(), 100);
  bool with_cache = state.range(1) != 0;
  for (auto _ : state) {
    auto set = ShardSet::open_dir(dir);
    if (with_cache) benchmark::DoNotOptimize(set->cache().docs.size());
    benchmark::DoNotOptimize(set->size());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenSet)
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({10, 1})
    ->Args({50, 1})
    ->Unit(benchmark::kMicrosecond);

struct BigShard {
  std::string dir, path;
  BigShard() : dir(make_temp_dir()), path(write(dir, 0, corpus().size())) {}
  ~BigShard() { std::filesystem::remove_all(dir); }
};
BigShard& big() {
  static BigShard b;
  return b;
}

// Every posting list of the shard decoded; items are docids.
void BM_PostingDecode(benchmark::State& state) {
  auto shard = Shard::open(big().path);
  std::vector<ByteView> lists;
  for (const auto& [gram, off] : shard->fst_entries(section::kGrams))
    if (auto l = shard->payload_list(section::kPostings, off)) lists.push_back(*l);
  int64_t ids = 0;
  for (auto _ : state) {
    for (ByteView l : lists) {
      codec::PostingCursor cur(l);
      while (auto d = cur.next_docid()) {
        benchmark::DoNotOptimize(*d);
        ++ids;
      }
    }
  }
  state.SetItemsProcessed(ids);
}
BENCHMARK(BM_PostingDecode)->Unit(benchmark::kMillisecond);

// Looking grams up in the map and walking their lists, as a query does.
void BM_GramLookup(benchmark::State& state) {
  auto shard = Shard::open(big().path);
  std::vector<std::string> grams;
  for (const auto& [g, c] : shard->meta().gram_stats) grams.push_back(g);
  int64_t n = 0;
  for (auto _ : state) {
    for (const auto& g : grams) benchmark::DoNotOptimize(shard->gram_postings(g));
    n += int64_t(grams.size());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GramLookup)->Unit(benchmark::kMillisecond);

// All contents decompressed; bytes are decompressed bytes. The big shard has a dictionary; the
// 100-document shard has none.
void BM_ContentDecompress(benchmark::State& state) {
  static std::string small_dir = make_temp_dir();
  static std::string small = write(small_dir, 0, 100);
  auto shard = Shard::open(state.range(0) ? big().path : small);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (uint32_t d = 0; d < shard->doc_count(); ++d) {
      auto c = shard->content(d);
      bytes += int64_t(c->size());
      benchmark::DoNotOptimize(c->data());
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(shard->meta().zstd_dict ? "dictionary" : "no dictionary");
}
BENCHMARK(BM_ContentDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Opening one shard of 100 documents (its META holds 10,000 gram statistics), and the META
// parse alone.
void BM_OpenShard(benchmark::State& state) {
  static std::string dir = make_temp_dir();
  static std::string path = write(dir, 0, 100);
  for (auto _ : state) benchmark::DoNotOptimize(Shard::open(path).ok());
}
BENCHMARK(BM_OpenShard)->Unit(benchmark::kMicrosecond);

void BM_ParseMeta(benchmark::State& state) {
  static std::string dir = make_temp_dir();
  static std::string path = write(dir, 0, 100);
  auto shard = Shard::open(path);
  std::string text(as_chars(*shard->section(section::kMeta)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_meta(text).ok());
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseMeta)->Unit(benchmark::kMicrosecond);

// The check an open makes of META (gram statistics skimmed, the dictionary's text checked), on
// the shard at $KORVANE_BENCH_SHARD when set (a real index's META), else on the one above.
void BM_ParseMetaAtOpen(benchmark::State& state) {
  static std::string dir = make_temp_dir();
  const char* given = std::getenv("KORVANE_BENCH_SHARD");
  static std::string path = given ? std::string(given) : write(dir, 0, 100);
  auto shard = Shard::open(path);
  if (!shard.ok()) {
    state.SkipWithError("the shard does not open");
    return;
  }
  std::string text(as_chars(*shard->section(section::kMeta)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_meta_at_open(text).ok());
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseMetaAtOpen)->Unit(benchmark::kMicrosecond);
}  // namespace
BENCHMARK_MAIN();
