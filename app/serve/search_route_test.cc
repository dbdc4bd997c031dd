// GET /search in the semantic and hybrid modes, over planes written by `korvane embed` with the
// hash embedder (the server's own fallback embedder).
#include <gtest/gtest.h>

#include "app/serve/engine_view.h"
#include "app/serve/routes.h"
#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;

// Answers every text with the model of the hash embedder but fails to embed.
class FailingEmbedder : public embed::Embedder {
 public:
  // The failing cases reach embed, whose error has "embedding service" as its outer context. That
  // context is what follows the route's prefix in the 500 body, e.g. "semantic search failed:
  // embedding service".
  const std::string& model_id() const override { return id_; }
  size_t dim() const override { return 512; }
  Result<std::vector<embed::Vector>> embed(std::span<const std::string>) const override {
    return Error("embedder unreachable").context("embedding service");
  }

 private:
  std::string id_ = "hash-v1";
};

// Its error reaches the reply as "hybrid rerank failed: rerank service", the rerank prefix
// followed by the outer context.
class FailingReranker : public embed::Reranker {
 public:
  const std::string& model_id() const override { return id_; }
  Result<std::vector<embed::RerankScore>> rerank(std::string_view,
                                                 std::span<const std::string>) const override {
    return Error("reranker unreachable").context("rerank service");
  }

 private:
  std::string id_ = "http:stub";
};

class ServeSearchModes : public testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    // Runs `korvane embed` in-process over the fixture's data, so every test starts with vector
    // planes; a failed embed stops the test before a server starts.
    auto embedded =
        app::testing::run_in_process({"--data-dir", data_, "embed", "--embedder", "hash"});
    ASSERT_EQ(embedded.status, 0) << embedded.err;
  }

  // -G with --data-urlencode escapes q and appends it to the URL after `extra`. An empty token
  // sends no Authorization header, which the ACL test uses to get 401.
  Reply search(const std::string& q, const std::string& extra, const std::string& token = "") {
    std::vector<std::string> args = {"-G", "--data-urlencode", "q=" + q};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    args.push_back(url("/search?" + extra));
    return curl(args);
  }

  // The repository of every hit of a reply (hybrid hits hold theirs under "hit").
  static std::set<std::string> repos(const Json& reply) {
    std::set<std::string> out;
    // Collected in a set, so duplicates and hit order do not matter.
    for (const Json& h : reply["hits"]) out.insert((h.contains("hit") ? h["hit"] : h)["repo"]);
    return out;
  }
};

TEST_F(ServeSearchModes, HitsEqualTheCommandLine) {
  start();
  struct Case {
    std::string params;
    std::vector<std::string> flags;
  };
  // fusion=rrf is accepted in semantic mode because the route only refuses combmnz outside hybrid;
  // having no command-line flag, it must change nothing.
  const Case cases[] = {
      {"mode=semantic", {"--mode", "semantic"}},
      {"mode=semantic&fusion=rrf&limit=1", {"--mode", "semantic", "--limit", "1"}},
      {"mode=hybrid", {"--mode", "hybrid"}},
      {"mode=hybrid&fusion=combmnz", {"--mode", "hybrid", "--fusion", "combmnz"}},
      {"mode=hybrid&rerank=true&limit=2", {"--mode", "hybrid", "--rerank", "--limit", "2"}},
  };
  // The second query adds a lang: filter, so both filtered and plain queries are compared in every
  // mode.
  for (const char* q : {"parse config settings", "parse_config lang:python"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(q) + " " + c.params);
      Reply r = search(q, c.params);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.headers["content-type"], "application/json");
      std::vector<std::string> cli_args = {"--data-dir", data_,  "search", q,
                                           "--embedder", "hash", "--json"};
      cli_args.insert(cli_args.end(), c.flags.begin(), c.flags.end());
      // Runs the search command in-process over the same data with the same hash embedder and
      // matching flags.
      auto cli = app::testing::run_in_process(cli_args);
      ASSERT_EQ(cli.status, 0) << cli.err;
      Json got = r.json();
      ASSERT_EQ(got.size(), 1u) << r.body;  // "hits" alone
      EXPECT_EQ(got["hits"], Json::parse(cli.out)["hits"]);
      EXPECT_FALSE(got["hits"].empty());
    }
  }
  // A hybrid hit's members in sorted order, the reranker's score present only when asked for.
  Reply plain = search("parse_config", "mode=hybrid&limit=1");
  // Member order is visible only in the raw text, so the body's prefix is checked rather than the
  // parsed JSON.
  EXPECT_TRUE(plain.body.starts_with(R"({"hits":[{"bm25_rank":)")) << plain.body;
  EXPECT_TRUE(plain.json()["hits"][0]["rerank_score"].is_null());
  // With rerank=1 each hit carries the reranker's score, which is 0.0 from the fixture's reranker.
  EXPECT_EQ(
      search("parse_config", "mode=hybrid&rerank=1&limit=1").json()["hits"][0]["rerank_score"],
      0.0);
}

TEST_F(ServeSearchModes, RestrictedCallersSeeOnlyTheirRepositories) {
  start(testing::acl_auth());
  // Each mode is tried with four callers: a token seeing both repositories, one seeing alpha
  // alone, one seeing none, and none at all.
  for (const std::string mode : {"mode=semantic", "mode=hybrid", "mode=hybrid&rerank=1"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(repos(search("parse config", mode, "admin-tok").json()),
              (std::set<std::string>{"alpha", "beta"}));
    // limit=1 still finds alpha's hit: the engine searched alpha alone.
    EXPECT_EQ(repos(search("parse config text len", mode + "&limit=1", "alpha-tok").json()),
              std::set<std::string>{"alpha"});
    Reply none = search("parse config", mode, "nobody-tok");
    EXPECT_EQ(none.status, 200);
    // A caller allowed no repository still gets 200 and an empty hits array, not an error.
    EXPECT_EQ(none.body, R"({"hits":[]})");
    // A missing token answers 401 in every mode.
    EXPECT_EQ(search("parse config", mode).status, 401);
  }
}

TEST_F(ServeSearchModes, FailuresAnswer500WithTheOuterMessage) {
  // Set before start(), so the server's state holds this embedder.
  embedder_ = std::make_shared<FailingEmbedder>();
  start();
  struct Case {
    std::string params;
    std::string error;
  };
  // The combmnz case shows that the fusion choice leaves the error prefix unchanged.
  const Case cases[] = {
      {"mode=semantic", "semantic search failed: embedding service"},
      {"mode=hybrid&fusion=combmnz", "hybrid search failed: embedding service"},
      {"mode=hybrid&rerank=1", "hybrid rerank failed: embedding service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Reply r = search("parse config", c.params);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json(), Json({{"error", c.error}})) << r.body;
  }
  // The lexical mode needs no embedder.
  EXPECT_EQ(search("parse_config", "").status, 200);
}

TEST_F(ServeSearchModes, RerankerFailureIsARerankFailure) {
  // The hash embedder still embeds, so any failure comes from reranking.
  reranker_ = std::make_shared<FailingReranker>();
  start();
  Reply r = search("parse config", "mode=hybrid&rerank=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), Json({{"error", "hybrid rerank failed: rerank service"}})) << r.body;
  EXPECT_EQ(search("parse config", "mode=hybrid").status, 200);  // no reranker asked for
}

// A hybrid search first loads the shared engine's sets for the embedder's model. A view restricted
// to beta must be layered and hold that same vector set, and its semantic search must return only
// beta's hits.
TEST_F(ServeSearchModes, LayeredViewsTakeOverTheLoadedSidecars) {
  start();
  // A semantic search loads the shared engine's vector and BM25 sets.
  ASSERT_EQ(search("parse config", "mode=hybrid").status, 200);
  EnginePtr shared = state_.engine->get();
  const std::string model = state_.embedder->get()->model_id();
  auto vec = shared->vec_index(model);
  ASSERT_TRUE(vec.ok() && *vec);

  auto allow = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"beta"});
  auto v = view(state_, std::nullopt, allow);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->kind, View::Kind::kLayered);
  {
    // The sidecars are read under a shared lock on the view's own mutex.
    std::shared_lock lock((*v)->sidecars_mutex());
    ASSERT_TRUE((*v)->sidecars().vec.contains(model));
    // The view's entry for the model must equal what the shared engine returned, rather than a
    // second load.
    EXPECT_EQ((*v)->sidecars().vec.at(model).set, *vec);
  }
  // ... and answer with their own filter.
  auto hits = (*v)->search_semantic_in("parse config", 10, *state_.embedder->get(), std::nullopt);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  for (const SearchHit& h : *hits) EXPECT_EQ(h.repo, "beta");
}

}  // namespace
}  // namespace korvane::serve
