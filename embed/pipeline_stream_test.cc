#include "embed/pipeline_stream.h"

#include <algorithm>
#include <filesystem>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "embed/pipeline_planes.h"
#include "embed/pipeline_testing.h"
#include "embed/rindex_embedder.h"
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
    auto pair = writer->finish();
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
