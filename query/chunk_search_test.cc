// The semantic, BM25, hybrid and reranked searches over a small index with both planes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "core/file_util.h"
#include "embed/hash_embedder.h"
#include "embed/noop_reranker.h"
#include "embed/plane_lock.h"
#include "embed/plane_publication.h"
#include "query/engine.h"
#include "query/sidecar_fixture.h"

namespace korvane::query {
namespace {

using testing::TempDir;
using testing::TestChunk;
using testing::write_planes;
using testing::write_test_shard;

// The hash embedder, counting its calls; optionally answering no vector at all.
class CountingEmbedder final : public embed::Embedder {
 public:
  explicit CountingEmbedder(bool empty_answer = false) : inner_(64), empty_(empty_answer) {}
  const std::string& model_id() const override { return inner_.model_id(); }
  size_t dim() const override { return inner_.dim(); }
  Result<std::vector<embed::Vector>> embed(std::span<const std::string> texts) const override {
    ++embeds;
    last_text = texts.empty() ? "" : texts[0];
    if (empty_) return std::vector<embed::Vector>();
    return inner_.embed(texts);
  }
  std::string expand_query(std::string_view q) const override {
    ++expansions;
    return std::string(q) + " expanded";
  }
  mutable std::atomic<int> embeds{0};
  mutable std::atomic<int> expansions{0};
  mutable std::string last_text;

 private:
  embed::HashEmbedder inner_;
  bool empty_;
};

class FailingEmbedder final : public embed::Embedder {
 public:
  const std::string& model_id() const override { return inner_.model_id(); }
  size_t dim() const override { return 64; }
  Result<std::vector<embed::Vector>> embed(std::span<const std::string>) const override {
    return Error("embedding service down");
  }

 private:
  embed::HashEmbedder inner_{64};
};

// Ten filler files keep the query terms below the share of rows (40 %) past which BM25 ignores
// a term.
std::vector<testing::TestDoc> docs() {
  std::vector<testing::TestDoc> out = {
      {"web", "src/upload.py", "def retry_upload(n):\n    return n\n"},
      {"web", "docs/guide.md", "# Guide\nretry upload steps\n"},
      {"webapp", "src/upload.rs", "fn retry_upload() {\n}\n"},
      {"web", "src/cookies.py", "def parse_cookie(header):\n    pass\n"},
      {"web", "src/diff.py", "def unified_diff(a, b):\n    pass\n"},
  };
  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    out.push_back({"web", "notes/filler" + n + ".txt", "lorem ipsum " + n + "\n"});
  }
  return out;
}
const std::vector<testing::TestDoc> kDocs = docs();

class ChunkSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_shard(tmp_.sub("shards"), kDocs);
    std::vector<TestChunk> chunks;
    for (const auto& d : kDocs) chunks.push_back({d.repo, d.path, 1, 2, d.content});
    write_planes(tmp_.path(), emb_, chunks);
    auto e = Engine::open(tmp_.path());
    ASSERT_TRUE(e.ok());
    engine_ = std::move(e).value();
  }
  std::vector<std::string> files(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const SearchHit& h : hits) out.push_back(h.repo + ":" + h.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  CountingEmbedder emb_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(ChunkSearchTest, FiltersAndScopeHoldInBothLegs) {
  const std::optional<std::string> none;
  struct Case {
    std::string_view name;
    std::string query;
    std::optional<std::string> scope;
    std::vector<std::string> semantic;  // every row that passes (the semantic leg ranks them all)
    std::vector<std::string> bm25;      // the passing rows that hold a query term
  };
  const Case cases[] = {
      {"repo: is a substring filter",
       "retry upload repo:webapp",
       none,
       {"webapp:src/upload.rs"},
       {"webapp:src/upload.rs"}},
      {"lang:", "retry upload lang:rust", none, {"webapp:src/upload.rs"}, {"webapp:src/upload.rs"}},
      {"path: alternatives in any case",
       "retry upload path:DOCS/|nothing",
       none,
       {"web:docs/guide.md"},
       {"web:docs/guide.md"}},
      {"the scope and a lang: word",
       "retry upload lang:python",
       std::string("web"),
       {"web:src/cookies.py", "web:src/diff.py", "web:src/upload.py"},
       {"web:src/upload.py"}},
      {"a scope differing in case finds nothing", "retry upload", std::string("Web"), {}, {}},
      {"only filter words", "repo:web lang:python", none, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sem = engine_->search_semantic_in(c.query, 50, emb_, c.scope);
    ASSERT_TRUE(sem.ok());
    EXPECT_EQ(files(*sem), c.semantic);
    auto bm25 = engine_->search_bm25_in(c.query, 50, emb_.model_id(), c.scope);
    ASSERT_TRUE(bm25.ok());
    EXPECT_EQ(files(*bm25), c.bm25);
  }
  // A scope alone: exactly that repository, never one whose name contains it.
  auto scoped = engine_->search_bm25_in("retry upload", 50, emb_.model_id(), "web");
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ(files(*scoped), (std::vector<std::string>{"web:docs/guide.md", "web:src/upload.py"}));
}

TEST_F(ChunkSearchTest, SemanticLeg) {
  auto hits = engine_->search_semantic_in("retry upload", 2, emb_, std::nullopt);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 2u);
  EXPECT_EQ(emb_.last_text, "retry upload");
  EXPECT_GE((*hits)[0].score, (*hits)[1].score);
  // A limit past every row asks for the rows there are.
  auto all = engine_->search_semantic_in("retry upload", SIZE_MAX, emb_, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), kDocs.size());
  // Stop words only, or limit 0: nothing, and no embedding.
  int before = emb_.embeds;
  EXPECT_TRUE(engine_->search_semantic_in("how is the", 10, emb_, std::nullopt)->empty());
  EXPECT_TRUE(engine_->search_semantic_in("retry", 0, emb_, std::nullopt)->empty());
  EXPECT_EQ(emb_.embeds, before);
  // An embedder that answers no vector is an error.
  CountingEmbedder empty(/*empty_answer=*/true);
  auto failed = engine_->search_semantic_in("retry", 10, empty, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("no vector"), std::string::npos);
}

TEST_F(ChunkSearchTest, ExpansionIsReadAtEveryQuery) {
  struct Case {
    const char* value;
    bool expanded;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"  \t", false}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("KORVANE_EXPAND", c.value, 1);
    } else {
      unsetenv("KORVANE_EXPAND");
    }
    ASSERT_TRUE(engine_->search_semantic_in("Retry the upload?", 5, emb_, std::nullopt).ok());
    EXPECT_EQ(emb_.last_text, c.expanded ? "Retry upload expanded" : "Retry upload");
  }
  unsetenv("KORVANE_EXPAND");
}

TEST_F(ChunkSearchTest, Bm25NeedsBothPlanesInStep) {
  auto hits = engine_->search_bm25_in("retry_upload", 10, emb_.model_id(), std::nullopt);
  ASSERT_TRUE(hits.ok());
  EXPECT_FALSE(hits->empty());
  EXPECT_TRUE(engine_->search_bm25_in("retry", 10, "other-model", std::nullopt)->empty());
  // A vector delta without its BM25 twin under its publication record (a writer at work, or one
  // that died between the two): the row numbers would name other chunks, so the delta is not
  // read; the search answers from the pairs, whoever holds the writer lock, and changes no file.
  const std::string delta = emb_.model_id() + ".d000000000500000000101";
  write_planes(tmp_.path(), emb_, {{"web", "src/diff.py", 1, 1, "x"}}, delta);
  const std::string delta_bm25 = tmp_.path() + "/bm25/" + delta + ".vrbm25";
  const std::string record =
      embed::pipeline::publication_record_path(tmp_.path() + "/vec/" + delta + ".vrvec");
  std::filesystem::remove(delta_bm25);
  ASSERT_TRUE(atomic_write(record, "").ok());
  for (bool writer_at_work : {true, false}) {
    SCOPED_TRACE(writer_at_work);
    std::optional<embed::PlaneLock> writer;
    if (writer_at_work) writer.emplace(*embed::PlaneLock::acquire(tmp_.path()));
    auto unpaired = engine_->search_bm25_in("retry_upload", 10, emb_.model_id(), std::nullopt);
    ASSERT_TRUE(unpaired.ok()) << unpaired.error().to_string();
    EXPECT_EQ(unpaired->size(), hits->size());
    EXPECT_TRUE(std::filesystem::exists(tmp_.path() + "/vec/" + delta + ".vrvec"));
  }
  // Without a record the pair was published and lost its twin: its rows are gone, and every
  // leg says so, naming the missing file and how to make the planes again. (A reader that
  // opened the planes meanwhile would see their stamp change with the lost file.)
  std::filesystem::remove(record);
  engine_ = std::move(Engine::open(tmp_.path())).value();
  for (std::string_view mode : {"bm25", "semantic", "hybrid"}) {
    SCOPED_TRACE(mode);
    auto message = [](const auto& r) { return r.ok() ? std::string() : r.error().to_string(); };
    const std::string lost =
        mode == "bm25"
            ? message(engine_->search_bm25_in("retry_upload", 10, emb_.model_id(), std::nullopt))
        : mode == "semantic"
            ? message(engine_->search_semantic_in("retry upload", 10, emb_, std::nullopt))
            : message(engine_->search_hybrid_in("retry upload", 10, emb_, FusionAlgo::kRrf,
                                                std::nullopt));
    EXPECT_NE(lost.find(delta_bm25 + ": BM25 segment missing"), std::string::npos) << lost;
    EXPECT_NE(lost.find("korvane embed"), std::string::npos) << lost;
  }
  // Twins of different lengths (a damaged segment): the leg answers nothing and says why.
  const std::string longer = emb_.model_id() + ".d000000000600000000101";
  write_planes(tmp_.path(), emb_, {{"web", "a.py", 1, 1, "x"}, {"web", "b.py", 1, 1, "y"}}, longer);
  std::filesystem::rename(tmp_.path() + "/bm25/" + longer + ".vrbm25",
                          tmp_.path() + "/bm25/" + delta + ".vrbm25");
  std::filesystem::remove(tmp_.path() + "/vec/" + longer + ".vrvec");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(engine_->search_bm25_in("retry", 10, emb_.model_id(), std::nullopt)->empty());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("out of step"), std::string::npos) << err;
  // The vector plane removed under the BM25 one: the pairs lost their vector segments.
  std::filesystem::remove_all(tmp_.path() + "/vec");
  auto gone = engine_->search_bm25_in("retry", 10, emb_.model_id(), std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().to_string().find("vector segment missing"), std::string::npos)
      << gone.error().to_string();
  // No plane at all: nothing.
  std::filesystem::remove_all(tmp_.path() + "/bm25");
  EXPECT_TRUE(engine_->search_bm25_in("retry", 10, emb_.model_id(), std::nullopt)->empty());
}

TEST_F(ChunkSearchTest, HybridScopeAndErrors) {
  // The scope restricts every leg to exactly that repository: webapp stays out of a search
  // scoped to web, while a repo: word of the text alone is a substring filter.
  auto scoped = engine_->search_hybrid_in("retry upload", 10, emb_, FusionAlgo::kRrf, "web");
  ASSERT_TRUE(scoped.ok());
  ASSERT_FALSE(scoped->empty());
  for (const HybridHit& h : *scoped) EXPECT_EQ(h.hit.repo, "web");
  auto spaced = engine_->search_hybrid_in("retry upload", 10, emb_, FusionAlgo::kRrf, "my repo");
  ASSERT_TRUE(spaced.ok());
  EXPECT_TRUE(spaced->empty());
  auto worded =
      engine_->search_hybrid_in("retry repo:web", 10, emb_, FusionAlgo::kCombMnz, std::nullopt);
  ASSERT_TRUE(worded.ok());
  bool saw_webapp = false;
  for (const HybridHit& h : *worded) saw_webapp |= h.hit.repo == "webapp";
  EXPECT_TRUE(saw_webapp);
  // The file found by every leg ranks first and carries its three ranks.
  auto fused = engine_->search_hybrid_in("retry_upload", 10, emb_, FusionAlgo::kRrf, "webapp");
  ASSERT_TRUE(fused.ok());
  ASSERT_EQ(fused->size(), 1u);
  EXPECT_EQ((*fused)[0].lex_rank, 1u);
  EXPECT_EQ((*fused)[0].bm25_rank, 1u);
  EXPECT_EQ((*fused)[0].sem_rank, 1u);
  EXPECT_TRUE(engine_->search_hybrid_in("retry", 0, emb_, FusionAlgo::kRrf, std::nullopt)->empty());

  // A failing semantic leg fails the search; with a broken BM25 plane too, the BM25 error wins.
  FailingEmbedder failing;
  auto sem_err = engine_->search_hybrid_in("retry", 10, failing, FusionAlgo::kRrf, std::nullopt);
  ASSERT_FALSE(sem_err.ok());
  EXPECT_EQ(sem_err.error().message(), "embedding service down");
  testing::write_file(tmp_.path() + "/bm25/" + failing.model_id() + ".vrbm25", "garbage bytes");
  auto bm25_err = engine_->search_hybrid_in("retry", 10, failing, FusionAlgo::kRrf, std::nullopt);
  ASSERT_FALSE(bm25_err.ok());
  EXPECT_NE(bm25_err.error().to_string().find("vrbm25"), std::string::npos)
      << bm25_err.error().to_string();
}

// Scores documents by a fixed list of (index, score) pairs.
class ListReranker final : public embed::Reranker {
 public:
  explicit ListReranker(std::vector<embed::RerankScore> answer, bool fail = false)
      : answer_(std::move(answer)), fail_(fail) {}
  const std::string& model_id() const override { return id_; }
  Result<std::vector<embed::RerankScore>> rerank(std::string_view,
                                                 std::span<const std::string> docs) const override {
    ++calls;
    seen.assign(docs.begin(), docs.end());
    if (fail_) return Error("rerank service down");
    return answer_;
  }
  mutable int calls = 0;
  mutable std::vector<std::string> seen;

 private:
  std::string id_ = "list";
  std::vector<embed::RerankScore> answer_;
  bool fail_;
};

TEST_F(ChunkSearchTest, RerankOrders) {
  auto fused =
      engine_->search_hybrid_in("def retry upload parse", 30, emb_, FusionAlgo::kRrf, std::nullopt);
  ASSERT_TRUE(fused.ok());
  ASSERT_GE(fused->size(), 4u);
  auto paths = [](const std::vector<HybridHit>& hits) {
    std::vector<std::string> out;
    for (const HybridHit& h : hits) out.push_back(h.hit.path);
    return out;
  };
  // Only documents 2 and 0 scored (0.1 and 0.9): 0, 2, then the rest in fused order; a pair
  // past the list is ignored.
  ListReranker some({{2, 0.1}, {0, 0.9}, {99, 5.0}});
  auto got = engine_->search_hybrid_fused_reranked("def retry upload parse", 10, emb_, some,
                                                   FusionAlgo::kRrf);
  ASSERT_TRUE(got.ok());
  std::vector<std::string> want = {(*fused)[0].hit.path, (*fused)[2].hit.path};
  for (size_t i = 1; i < fused->size(); ++i) {
    if (i != 2) want.push_back((*fused)[i].hit.path);
  }
  want.resize(std::min<size_t>(want.size(), 10));
  EXPECT_EQ(paths(*got), want);
  EXPECT_EQ((*got)[0].rerank_score, 0.9);
  EXPECT_EQ((*got)[1].rerank_score, 0.1);
  EXPECT_FALSE((*got)[2].rerank_score.has_value());
  ASSERT_EQ(some.seen.size(), fused->size());
  EXPECT_EQ(some.seen[0], (*fused)[0].hit.path + "\n" + (*fused)[0].hit.snippet);

  // The no-op reranker keeps the fused order with 0.0 everywhere; limit cuts the list.
  embed::NoopReranker noop;
  auto kept = engine_->search_hybrid_fused_reranked("def retry upload parse", 3, emb_, noop,
                                                    FusionAlgo::kRrf);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*kept)[i].hit.path, (*fused)[i].hit.path);
    EXPECT_EQ((*kept)[i].rerank_score, 0.0);
  }
  // limit 0 still reranks; a scope reaches the hybrid search; an empty pool skips the reranker.
  ListReranker counted({});
  EXPECT_TRUE(
      engine_->search_hybrid_fused_reranked("retry", 0, emb_, counted, FusionAlgo::kRrf)->empty());
  EXPECT_EQ(counted.calls, 1);
  auto scoped = engine_->search_hybrid_fused_reranked("retry upload", 10, emb_, counted,
                                                      FusionAlgo::kRrf, "webapp");
  ASSERT_TRUE(scoped.ok());
  for (const HybridHit& h : *scoped) EXPECT_EQ(h.hit.repo, "webapp");
  int calls = counted.calls;
  EXPECT_TRUE(
      engine_->search_hybrid_fused_reranked("zzzqqq", 5, emb_, counted, FusionAlgo::kRrf, "nothing")
          ->empty());
  EXPECT_EQ(counted.calls, calls);
  // A reranker error fails the search; a huge limit does not overflow the pool.
  ListReranker failing({}, /*fail=*/true);
  EXPECT_FALSE(
      engine_->search_hybrid_fused_reranked("retry", 5, emb_, failing, FusionAlgo::kRrf).ok());
  EXPECT_TRUE(
      engine_->search_hybrid_fused_reranked("retry", SIZE_MAX, emb_, noop, FusionAlgo::kRrf).ok());
}

}  // namespace
}  // namespace korvane::query
