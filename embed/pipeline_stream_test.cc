#include "embed/pipeline_stream.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "embed/pipeline_incremental.h"
#include "embed/pipeline_planes.h"
#include "embed/pipeline_rebuild.h"
#include "embed/pipeline_testing.h"
#include "embed/rindex_embedder.h"
#include "embed/segment_paths.h"
#include "embed/test_child.h"
#include "gtest/gtest.h"

namespace korvane::embed::pipeline {
namespace {

using testing::CountingEmbedder;
using testing::Doc;
using testing::MemoryCache;

constexpr size_t kMaxChars = 90;

// Three repositories (one of them "sessions", whose texts are never observed), files of many
// chunks each, in two shards; enough distinct words to pass a small vocabulary cap many times.
std::vector<Doc> corpus(int shard) {
  std::vector<Doc> docs;
  for (int f = 0; f < 4; ++f) {
    std::string text;
    for (int line = 0; line < 12 + f * 5; ++line) {
      text += "fn step_" + std::to_string(shard * 7 + f * 3 + line % 5) + "(value_" +
              std::to_string(line * (f + 1) + shard) + ") -> total_" + std::to_string(line % 3) +
              " { helper_" + std::to_string(f) + "(); }\n";
    }
    docs.push_back({f % 2 ? "beta" : "alpha", "src/f" + std::to_string(shard) +
                                                   std::to_string(f) + ".rs",
                    text});
  }
  docs.push_back({"sessions", "s" + std::to_string(shard) + ".md", "# note\nrun the tests\n"});
  return docs;
}

const std::vector<std::string> kRepos = {"alpha", "beta", "sessions"};

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::write_docs(data_.sub("shards"), corpus(0), 1000), "");
    ASSERT_NE(testing::write_docs(data_.sub("shards"), corpus(1), 1001), "");
    auto s = korvane::index::ShardSet::open_dir(data_.file("shards"));
    ASSERT_TRUE(s.ok());
    set_.emplace(std::move(*s));
  }

  // The whole-batch pass: every repository chunked and embedded at once, the rows held until the
  // pair is written with the segment writers that take all rows.
  void whole_batch(const std::string& dir, VectorCache& cache, const Embedder& e,
                   std::vector<EmbedReport>& reports) {
    std::vector<std::pair<VecRowMeta, std::vector<float>>> rows;
    std::vector<std::pair<std::string, std::string>> bm25_rows;
    for (const std::string& repo : kRepos) {
      auto works = chunk_repo(*set_, repo, kMaxChars, std::nullopt);
      ASSERT_TRUE(works.ok());
      EmbedReport report;
      report.repo = repo;
      report.chunks = works->size();
      auto vectors = embed_works(cache, *works, e, report);
      ASSERT_TRUE(vectors.ok());
      for (size_t i = 0; i < works->size(); ++i) {
        rows.emplace_back((*works)[i].meta, (*vectors)[i]);
        bm25_rows.emplace_back((*works)[i].first_line, (*works)[i].rest);
      }
      reports.push_back(report);
    }
    ASSERT_TRUE(VecIndex::create_segment(dir + "/pair.vrvec", e.dim(), std::move(rows)).ok());
    ASSERT_TRUE(ChunkBm25::create_path(dir + "/pair.vrbm25", bm25_rows).ok());
  }

  // The streamed pass into a pair under `dir`; gives the pair's two paths.
  std::pair<std::string, std::string> streamed(const std::string& dir, VectorCache& cache,
                                               const Embedder& e, const StreamLimits& limits,
                                               std::vector<EmbedReport>& reports) {
    auto writer = PairWriter::open(dir, e.model_id(), e.dim());
    EXPECT_TRUE(writer.ok()) << writer.error().to_string();
    if (!writer.ok()) return {};
    auto got = stream_repos(*set_, cache, kRepos, e, kMaxChars, *writer, limits);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    if (got.ok()) reports = std::move(*got);
    for (EmbedReport& r : reports) r.elapsed_ms = 0;
    auto pair = writer->finish(PairIntent());
    EXPECT_TRUE(pair.ok()) << pair.error().to_string();
    return pair.ok() ? *pair : std::pair<std::string, std::string>();
  }

  TempDir data_;
  std::optional<korvane::index::ShardSet> set_;
};

struct LimitCase {
  std::string_view name;
  StreamLimits limits;
};

const LimitCase kLimits[] = {
    {"one batch", StreamLimits()},
    {"a document per batch, kept", {1, 1 << 20, 1 << 20, 1 << 30}},
    {"a document per batch, read twice", {1, 1 << 20, 3, 0}},
    {"small byte batches, kept until full", {64, 700, 5, 4000}},
    {"batches embedded three rows at a time, kept", {1024, 1 << 20, 4096, 1 << 30, 3}},
    {"batches embedded a row at a time, read twice", {64, 2000, 7, 0, 1}},
};

// Byte for byte the pair, the model file and the cache's answers of the whole-batch pass, for
// the hash embedder and for random indexing with a cap small enough that where it is enforced
// shows, however the run is cut into batches.
TEST_F(Stream, WritesTheRowsVectorsAndModelOfTheWholeBatchPass) {
  TempDir want_dir;
  HashEmbedder hash(64);
  MemoryCache hash_cache;
  std::vector<EmbedReport> want_hash;
  whole_batch(want_dir.sub("hash"), hash_cache, hash, want_hash);
  auto rindex = RandomIndexingEmbedder::open_with_cap(want_dir.sub("ri"), 60);
  ASSERT_TRUE(rindex.ok());
  MemoryCache ri_cache;
  std::vector<EmbedReport> want_ri;
  whole_batch(want_dir.file("ri"), ri_cache, **rindex, want_ri);
  ASSERT_TRUE((*rindex)->save_now().ok());
  const std::string want_model = *read_file((*rindex)->path());
  ASSERT_EQ(want_ri.size(), 3u);
  EXPECT_GT(want_ri[0].chunks, 20u);

  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemoryCache cache;
    std::vector<EmbedReport> got;
    auto [vec, bm] = streamed(dir.path(), cache, hash, c.limits, got);
    EXPECT_EQ(got, want_hash);
    EXPECT_EQ(*read_file(vec), *read_file(want_dir.file("hash/pair.vrvec")));
    EXPECT_EQ(*read_file(bm), *read_file(want_dir.file("hash/pair.vrbm25")));
    EXPECT_EQ(cache.vectors, hash_cache.vectors);

    auto e = RandomIndexingEmbedder::open_with_cap(dir.path(), 60);
    ASSERT_TRUE(e.ok());
    MemoryCache seen;
    std::tie(vec, bm) = streamed(dir.path(), seen, **e, c.limits, got);
    EXPECT_EQ(got, want_ri);
    EXPECT_EQ(*read_file(vec), *read_file(want_dir.file("ri/pair.vrvec")));
    EXPECT_EQ(*read_file(bm), *read_file(want_dir.file("ri/pair.vrbm25")));
    ASSERT_TRUE((*e)->save_now().ok());
    EXPECT_EQ(*read_file((*e)->path()), want_model);
  }
}

// What a learning embedder is shown: each new text once, in order, in parts that end with the
// last one; known texts, cached vectors and the repository "sessions" are left out.
TEST_F(Stream, ObservesWhatTheWholeBatchPassObserves) {
  CountingEmbedder whole;
  MemoryCache whole_cache;
  std::vector<EmbedReport> want;
  TempDir want_dir;
  auto first = chunk_repo(*set_, "alpha", kMaxChars, std::nullopt);
  ASSERT_TRUE(first.ok());
  // One text known and one vector cached beforehand, in both runs.
  whole_cache.seen.insert((*first)[1].key);
  whole_cache.vectors[(*first)[2].key] = std::vector<float>(4, 0.5f);
  MemoryCache start = whole_cache;
  whole_batch(want_dir.path(), whole_cache, whole, want);

  TempDir dir;
  CountingEmbedder parts;
  MemoryCache cache = start;
  std::vector<EmbedReport> got;
  streamed(dir.path(), cache, parts, {1, 1 << 20, 4, 0}, got);
  EXPECT_EQ(got, want);
  EXPECT_EQ(parts.observed, whole.observed);
  EXPECT_GT(parts.observe_calls, whole.observe_calls);
  EXPECT_EQ(std::count(parts.observed.begin(), parts.observed.end(), (*first)[1].text), 0);
  EXPECT_EQ(cache.vectors, whole_cache.vectors);
}

// An embedder that kills its own process with SIGKILL at its n-th call of one kind ("observe",
// "embed" or "flush"), and otherwise is `inner`.
class KillingEmbedder final : public Embedder {
 public:
  KillingEmbedder(const Embedder& inner, std::string kind, int n)
      : inner_(inner), kind_(std::move(kind)), n_(n) {}
  const std::string& model_id() const override { return inner_.model_id(); }
  size_t dim() const override { return inner_.dim(); }
  Result<std::vector<Vector>> embed(std::span<const std::string> texts) const override {
    maybe_die("embed");
    return inner_.embed(texts);
  }
  Status observe(std::span<const std::string> texts) const override {
    return observe_part(texts, true);
  }
  Status observe_part(std::span<const std::string> texts, bool last) const override {
    maybe_die("observe");
    return inner_.observe_part(texts, last);
  }
  Status flush() const override {
    maybe_die("flush");
    return inner_.flush();
  }
  bool save_due() const override { return inner_.save_due(); }
  Status persist() const override { return inner_.persist(); }
  bool recompute_is_cheap() const override { return inner_.recompute_is_cheap(); }
  std::optional<uint64_t> texts_seen() const override { return inner_.texts_seen(); }
  bool learns() const override { return inner_.learns(); }
  bool counts_ahead() const override { return inner_.counts_ahead(); }
  Status count_part(std::span<const std::string> texts) const override {
    return inner_.count_part(texts);
  }

 private:
  void maybe_die(std::string_view kind) const {
    if (kind == kind_ && ++calls_ == n_) ::raise(SIGKILL);
  }
  const Embedder& inner_;
  std::string kind_;
  int n_;
  mutable std::atomic<int> calls_{0};
};

constexpr const char* kKillVar = "KORVANE_STREAM_KILL_CHILD";

std::shared_ptr<Embedder> embedder_named(std::string_view name, const std::string& data) {
  if (name == "hash") return std::make_shared<HashEmbedder>(64);
  auto e = RandomIndexingEmbedder::open_with_cap(data, 60);
  if (!e.ok()) return nullptr;
  return *e;
}

// A data folder of the test corpus, nothing embedded yet.
void write_corpus(const std::string& data) {
  std::filesystem::create_directories(data + "/shards");
  ASSERT_NE(testing::write_docs(data + "/shards", corpus(0), 1000), "");
  ASSERT_NE(testing::write_docs(data + "/shards", corpus(1), 1001), "");
}

Status embed_all(const std::string& data, const Embedder& e) {
  KORVANE_ASSIGN_OR_RETURN(korvane::index::ShardSet set,
                           korvane::index::ShardSet::open_dir(data + "/shards"));
  KORVANE_TRY_STATUS(rebuild_all(set, data, kRepos, e, kMaxChars));
  return ok_status();
}

// The live rows of the planes, "repo:path:start-end" in row order, and the BM25 row count.
std::pair<std::vector<std::string>, uint64_t> planes_rows(const std::string& data,
                                                          const std::string& model) {
  std::pair<std::vector<std::string>, uint64_t> out;
  auto sets = open_sets(data, model);
  if (!sets.ok() || !*sets) {
    ADD_FAILURE() << (sets.ok() ? "no planes" : sets.error().to_string());
    return out;
  }
  for (uint32_t row : (*sets)->vec->live_rows()) {
    const VecRowMeta* m = (*sets)->vec->row_meta(row);
    out.first.push_back(m->repo + ":" + m->path + ":" + std::to_string(m->start) + "-" +
                        std::to_string(m->end));
  }
  for (size_t i = 0; i < (*sets)->bm25->segment_count(); ++i) {
    out.second += (*sets)->bm25->segment_rows(i);
  }
  return out;
}

// The bytes of the model's one segment pair; empty when the planes hold another number of pairs.
std::pair<std::string, std::string> pair_bytes(const std::string& data, const std::string& model) {
  std::vector<std::string> vec = index::segment_paths(vec_dir(data), model);
  std::vector<std::string> bm = bm25::segment_paths(bm25_dir(data), model);
  EXPECT_EQ(vec.size(), 1u);
  EXPECT_EQ(bm.size(), 1u);
  if (vec.size() != 1 || bm.size() != 1) return {};
  return {*read_file(vec[0]), *read_file(bm[0])};
}

// Files only a run in progress leaves: temporaries and publication records.
std::vector<std::string> leftovers(const std::string& data) {
  std::vector<std::string> out;
  for (const std::string& dir : {vec_dir(data), bm25_dir(data)}) {
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.ends_with(".publish")) {
        out.push_back(name);
      }
    }
  }
  return out;
}

// The child: a full embed of the folder in its work, killed where the work says.
TEST(StreamKilledChild, EmbedsUntilKilled) {
  auto work = testing::test_child_work(kKillVar);
  if (!work) return;
  ASSERT_EQ(work->size(), 4u);
  const std::string& data = (*work)[0];
  std::shared_ptr<Embedder> inner = embedder_named((*work)[1], data);
  ASSERT_NE(inner, nullptr);
  KillingEmbedder e(*inner, (*work)[2], std::stoi((*work)[3]));
  Status st = embed_all(data, e);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
}

// A full embed killed part way (the first batch embedded, a batch written, the model being
// saved) and run again writes the segment bytes of a run never interrupted, and for random
// indexing the same model file: the killed run marked no text as seen in the cache that its model
// (never saved) did not learn.
TEST(StreamKilled, RunAgainWritesTheRowsOfAnUninterruptedRun) {
  struct Case {
    std::string_view kind;
    int n;
  };
  const Case kCases[] = {{"embed", 1}, {"embed", 2}, {"observe", 2}, {"flush", 1}};
  for (std::string_view name : {"hash", "rindex"}) {
    SCOPED_TRACE(name);
    TempDir clean;
    write_corpus(clean.path());
    std::shared_ptr<Embedder> e = embedder_named(name, clean.path());
    ASSERT_NE(e, nullptr);
    const std::string model = e->model_id();
    ASSERT_TRUE(embed_all(clean.path(), *e).ok());
    const auto want_rows = planes_rows(clean.path(), model);
    ASSERT_GT(want_rows.first.size(), 20u);
    EXPECT_EQ(want_rows.second, want_rows.first.size());
    const auto want_bytes = pair_bytes(clean.path(), model);
    auto clean_model = read_file(clean.path() + "/sem/rindex-v2.rimodel");
    const std::string want_model = clean_model.ok() ? *clean_model : std::string();
    for (const Case& c : kCases) {
      if (c.kind == "observe" && name == "hash") continue;  // it learns nothing
      SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.n));
      TempDir data;
      write_corpus(data.path());
      pid_t kid = testing::spawn_test_child(
          "StreamKilledChild.EmbedsUntilKilled", kKillVar,
          data.path() + "|" + std::string(name) + "|" + std::string(c.kind) + "|" +
              std::to_string(c.n));
      ASSERT_GT(kid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      std::shared_ptr<Embedder> again = embedder_named(name, data.path());
      ASSERT_NE(again, nullptr);
      Status st = embed_all(data.path(), *again);
      ASSERT_TRUE(st.ok()) << st.error().to_string();
      EXPECT_EQ(planes_rows(data.path(), model), want_rows);
      EXPECT_EQ(leftovers(data.path()), std::vector<std::string>());
      EXPECT_TRUE(pair_bytes(data.path(), model) == want_bytes);
      EXPECT_EQ(read_file(data.path() + "/sem/rindex-v2.rimodel").ok(), name == "rindex");
      if (name == "rindex") {
        EXPECT_TRUE(*read_file(data.path() + "/sem/rindex-v2.rimodel") == want_model);
      }
    }
  }
}

// A key repeated across the batches of one repository counts as the miss it is in one batch,
// takes the same vector, and is embedded (and stored) once as far as the report and cache go.
TEST(EmbedBatch, RepeatsAcrossBatchesMatchOneBatch) {
  std::vector<Work> works;
  for (const char* text : {"a\none", "b\ntwo", "a\none", "c\nthree", "b\ntwo"}) {
    works.push_back(make_work(text, "r", "p", 1, 1));
  }
  for (bool value_cache : {true, false}) {
    SCOPED_TRACE(value_cache ? "vectors cached" : "keys only");
    HashEmbedder e(8);
    MemoryCache whole_cache, cache;
    EmbedReport want, got;
    auto whole = embed_works(whole_cache, works, e, want);
    ASSERT_TRUE(whole.ok());
    KeySet missed;
    std::vector<Vector> vectors;
    for (size_t at = 0; at < works.size(); at += 2) {
      std::vector<Work> batch(works.begin() + at, works.begin() + std::min(works.size(), at + 2));
      auto part = embed_batch(cache, batch, e, got, missed);
      ASSERT_TRUE(part.ok());
      vectors.insert(vectors.end(), part->begin(), part->end());
      if (!value_cache) cache.vectors.clear();
    }
    EXPECT_EQ(vectors, *whole);
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.embedded, 3u);
    EXPECT_EQ(want.cas_misses, 5u);
  }
}

}  // namespace
}  // namespace korvane::embed::pipeline
