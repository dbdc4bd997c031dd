// The semantic, BM25 and hybrid modes of `search` over real git repositories, indexed and embedded
// with the hash embedder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/test_process.h"
#include "core/loopback_http_server.h"
#include "index/shard_damage_testing.h"
#include "query/engine.h"
#include "types/json.h"

namespace korvane::app {
namespace {

using testing::make_git_repo;
using testing::write_file;

std::map<std::string, std::string> web_files() {
  std::map<std::string, std::string> files = {
      {"src/upload.py", "def retry_upload(n):\n    return n\n"},
      {"docs/guide.md", "# Guide\nretry upload steps\n"},
      {"src/cookies.py", "def parse_cookie(header):\n    pass\n"},
  };
  for (int i = 0; i < 8; ++i) {
    files["notes/n" + std::to_string(i) + ".txt"] = "lorem ipsum " + std::to_string(i) + "\n";
  }
  return files;
}

class SearchModesE2E : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    std::map<std::string, std::string> web = web_files();
    std::map<std::string, std::string> webapp = {{"src/upload.rs", "fn retry_upload() {\n}\n"}};
    ASSERT_TRUE(make_git_repo(tmp_ / "web", web));
    ASSERT_TRUE(make_git_repo(tmp_ / "webapp", webapp));
    ASSERT_EQ(korvane({"index", tmp_ / "web"}).status, 0);
    ASSERT_EQ(korvane({"index", tmp_ / "webapp"}).status, 0);
    auto embedded = korvane({"embed", "--embedder", "hash"});
    ASSERT_EQ(embedded.status, 0) << embedded.err;
  }

  // The repository:path of every hit of a --json answer (hybrid hits hold theirs under "hit").
  std::vector<std::string> json_files(const std::string& out) {
    std::vector<std::string> files;
    Json j = Json::parse(out);
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j["hits"].is_array()) << out;
    for (const Json& h : j["hits"]) {
      const Json& hit = h.contains("hit") ? h["hit"] : h;
      files.push_back(hit["repo"].get<std::string>() + ":" + hit["path"].get<std::string>());
    }
    return files;
  }
};

TEST_F(SearchModesE2E, FiltersAndScopeHoldInEveryMode) {
  struct Case {
    std::string query;
    std::string want_prefix;  // every hit's repository:path starts with it
    std::string want_suffix;  // and ends with it
  };
  const Case cases[] = {
      {"retry upload repo:web", "web:", ""},  // scoped to exactly web, never webapp
      {"retry upload repo:webapp", "webapp:", ""},
      {"retry upload lang:python", "", ".py"},
      {"retry upload path:docs/", "web:docs/", ""},
  };
  for (const std::string mode : {"semantic", "bm25", "hybrid"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode + " " + c.query);
      auto json = korvane({"search", c.query, "--mode", mode, "--embedder", "hash", "--json"});
      ASSERT_EQ(json.status, 0) << json.err;
      std::vector<std::string> files = json_files(json.out);
      EXPECT_FALSE(files.empty());
      for (const std::string& f : files) {
        EXPECT_TRUE(f.starts_with(c.want_prefix) && f.ends_with(c.want_suffix)) << f;
      }
      auto text = korvane({"search", c.query, "--mode", mode, "--embedder", "hash"});
      ASSERT_EQ(text.status, 0) << text.err;
      EXPECT_FALSE(text.out.empty());
      EXPECT_EQ(text.out.find("webapp:") != std::string::npos, c.want_prefix == "webapp:");
    }
  }
}

TEST_F(SearchModesE2E, TextAndJsonForms) {
  auto hybrid = korvane({"search", "retry_upload repo:webapp", "--mode", "hybrid", "--embedder",
                         "hash", "--fusion", "combmnz"});
  ASSERT_EQ(hybrid.status, 0) << hybrid.err;
  // One fused file found by all three legs, represented by its lexical hit; its score is named
  // after the fusion that made it.
  EXPECT_TRUE(hybrid.out.starts_with("webapp:src/upload.rs:1:3  combmnz ")) << hybrid.out;
  EXPECT_NE(hybrid.out.find("  lex 1  sem 1  fn retry_upload() {"), std::string::npos)
      << hybrid.out;
  auto json = korvane(
      {"search", "retry_upload repo:webapp", "--mode", "hybrid", "--embedder", "hash", "--json"});
  ASSERT_EQ(json.status, 0);
  Json j = Json::parse(json.out);
  ASSERT_EQ(j["hits"].size(), 1u);
  const Json& h = j["hits"][0];
  EXPECT_EQ(h["lex_rank"], 1);
  EXPECT_EQ(h["bm25_rank"], 1);
  EXPECT_EQ(h["sem_rank"], 1);
  EXPECT_TRUE(h["rerank_score"].is_null());
  EXPECT_NEAR(h["rrf"].get<double>(), 1.8 / 61, 1e-12);
  auto bm25 = korvane({"search", "retry_upload", "--mode", "bm25", "--embedder", "hash"});
  ASSERT_EQ(bm25.status, 0);
  EXPECT_NE(bm25.out.find("webapp:src/upload.rs:1:0  "), std::string::npos) << bm25.out;
  // Nothing found: no text, and an empty list in JSON.
  auto none = korvane({"search", "zzqqxx", "--mode", "bm25", "--embedder", "hash"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  auto none_json = korvane({"search", "zzqqxx", "--mode", "bm25", "--embedder", "hash", "--json"});
  EXPECT_EQ(none_json.out, "{\"hits\":[]}\n");
  // A model without planes (the default one here): the hybrid search answers from the lexical
  // leg alone.
  auto lexical_only = korvane({"search", "retry_upload", "--mode", "hybrid", "--json"});
  ASSERT_EQ(lexical_only.status, 0) << lexical_only.err;
  Json lexical_json = Json::parse(lexical_only.out);
  for (const Json& hit : lexical_json["hits"]) {
    EXPECT_TRUE(hit["sem_rank"].is_null());
    EXPECT_FALSE(hit["lex_rank"].is_null());
  }
}

TEST_F(SearchModesE2E, AModelWithoutVectorsSaysSoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;  // empty: nothing on standard error
  };
  const std::string make = "; make them with: korvane embed --data-dir " + data_ + "\n";
  const Case cases[] = {
      // The default model was never embedded here.
      {{"search", "retry upload", "--mode", "semantic"},
       "no vectors for the model \"rindex-v2\" in this index" + make},
      {{"search", "retry upload", "--mode", "bm25", "--json"},
       "no vectors for the model \"rindex-v2\" in this index" + make},
      // The hash model has vectors: finding nothing is no fault of the index.
      {{"search", "zzqqxx", "--mode", "bm25", "--embedder", "hash"}, ""},
      {{"search", "the and of", "--mode", "semantic", "--embedder", "hash"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    auto got = korvane(c.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, c.want_err);
    EXPECT_EQ(got.out, c.args.back() == "--json" ? "{\"hits\":[]}\n" : "");
  }
}

TEST_F(SearchModesE2E, ADamagedDocumentIsReportedInEveryMode) {
  // The planes still hold the chunks; the documents behind them no longer decode.
  std::vector<std::string> shards;
  for (const auto& e : std::filesystem::directory_iterator(data_ + "/shards")) {
    if (e.path().extension() != ".vrsk") continue;
    shards.push_back(e.path().string());
    EXPECT_TRUE(index::testing::overwrite_section(shards.back(), index::section::kContent));
  }
  for (const char* mode : {"semantic", "bm25", "hybrid"}) {
    SCOPED_TRACE(mode);
    auto r = korvane({"search", "retry_upload", "--mode", mode, "--embedder", "hash"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(index::testing::names_one_of(r.err, shards)) << r.err;
  }
}

TEST_F(SearchModesE2E, RerankAgainstALoopbackServer) {
  // The server scores every document holding "docs/" 1.0 and the others by their position,
  // lowest first, so the test knows the order it must see.
  LoopbackHttpServer server;
  ASSERT_GT(server.port(), 0);
  server.set_handler([](const LoopbackHttpServer::Request& r) {
    Json body = Json::parse(r.body);
    Json results = Json::array();
    for (size_t i = 0; i < body["documents"].size(); ++i) {
      std::string doc = body["documents"][i];
      double score = doc.starts_with("docs/") ? 1.0 : -double(i);
      results.push_back({{"index", i}, {"relevance_score", score}});
    }
    return LoopbackHttpServer::Reply{200, dump_json(Json{{"results", results}})};
  });
  setenv("KORVANE_RERANK_BASE", server.base_url().c_str(), 1);
  setenv("KORVANE_RERANK_MODEL", "rules", 1);
  auto out = korvane({"search", "retry upload repo:web", "--mode", "hybrid", "--rerank",
                      "--embedder", "hash", "--limit", "3", "--json"});
  ASSERT_EQ(out.status, 0) << out.err;
  std::vector<std::string> files = json_files(out.out);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "web:docs/guide.md");
  for (const std::string& f : files) EXPECT_TRUE(f.starts_with("web:")) << f;
  Json j = Json::parse(out.out);
  EXPECT_EQ(j["hits"][0]["rerank_score"], 1.0);
  EXPECT_GE(j["hits"][1]["rerank_score"].get<double>(), j["hits"][2]["rerank_score"].get<double>());
  ASSERT_FALSE(server.requests().empty());
  Json sent = Json::parse(server.requests().back().body);
  EXPECT_EQ(sent["query"], "retry upload repo:web");
  EXPECT_EQ(sent["model"], "rules");
  auto text = korvane({"search", "retry upload repo:web", "--mode", "hybrid", "--rerank",
                       "--embedder", "hash", "--limit", "1"});
  EXPECT_NE(text.out.find("  rerank 1.0000  "), std::string::npos) << text.out;

  // The reranker's errors fail the command.
  server.script({{500, "overloaded", "text/plain"}});
  auto failed = korvane({"search", "retry", "--mode", "hybrid", "--rerank", "--embedder", "hash"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
  server.script({{200, "{\"results\":[{\"index\":0}]}"}});
  failed = korvane({"search", "retry", "--mode", "hybrid", "--rerank", "--embedder", "hash"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("relevance_score"), std::string::npos) << failed.err;
  unsetenv("KORVANE_RERANK_BASE");
  unsetenv("KORVANE_RERANK_MODEL");
}

TEST_F(SearchModesE2E, AnEmbedByAnotherProcessIsSeenByTheNextLookup) {
  auto engine = query::Engine::open(data_);
  ASSERT_TRUE(engine.ok());
  auto before = (*engine)->vec_index("hash-v1");
  ASSERT_TRUE(before.ok() && *before);
  EXPECT_EQ(*(*engine)->vec_index("hash-v1"), *before);

  write_file(tmp_ / "webapp/src/download.rs", "fn resume_download() {\n    retry();\n}\n");
  ASSERT_EQ(testing::git(tmp_ / "webapp", {"add", "-A"}).status, 0);
  ASSERT_EQ(testing::git(tmp_ / "webapp", {"commit", "-q", "-m", "download"}).status, 0);
  ASSERT_EQ(exe({"reindex", "--repo", "webapp"}).status, 0);
  auto embedded = exe({"embed", "--repo", "webapp", "--embedder", "hash"});
  ASSERT_EQ(embedded.status, 0) << embedded.err;

  // The open engine's next lookup sees the new segment pair, keeping the unchanged base.
  auto after = (*engine)->vec_index("hash-v1");
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_NE(*after, *before);
  EXPECT_GT((*after)->total_rows(), (*before)->total_rows());
  EXPECT_EQ((*after)->segment(0), (*before)->segment(0));
  auto bm25 = (*engine)->bm25_index("hash-v1");
  ASSERT_TRUE(bm25.ok() && *bm25);
  EXPECT_EQ((*bm25)->segment_count(), (*after)->segment_count());
  // A fresh engine (the new shard) finds the new file through the BM25 leg.
  auto fresh = query::Engine::open(data_);
  ASSERT_TRUE(fresh.ok());
  (*fresh)->inherit_sidecars(**engine);
  auto hits = (*fresh)->search_bm25_in("resume download", 10, "hash-v1", std::nullopt);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].path, "src/download.rs");
}

}  // namespace
}  // namespace korvane::app
