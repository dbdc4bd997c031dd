// A caller restricted to some repositories gets from the semantic legs what a server holding only
// those repositories would answer: the legs pick their best rows among the caller's repositories,
// not among all of them before the others' are dropped. Over the wire on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/mcp/embedded_folder_testing.h"
#include "app/serve/serve_command.h"
#include "app/serve/serve_testing.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "embed/noop_reranker.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;
using testing::serve_folder;

embed::EmbedderPtr hash_embedder() {
  static const embed::EmbedderPtr e = std::make_shared<embed::HashEmbedder>(64);
  return e;
}

// `count` files of `repo`, file i named by `path(i)` and holding `text(i)`.
template <typename Path, typename Text>
std::vector<mcp::testing::FolderFile> repo_files(const std::string& repo, int count, Path path,
                                                 Text text) {
  std::vector<mcp::testing::FolderFile> files;
  for (int i = 0; i < count; ++i)
    files.push_back({repo, path(std::to_string(i)), text(std::to_string(i))});
  return files;
}

// A word of one flask file each.
constexpr const char* kAnimals[] = {"alpaca", "bison", "camel", "dingo"};

// A few files of "flask", many more of "bulk" that speak of the same things, so that the best
// rows over both repositories are mostly bulk's.
std::vector<mcp::testing::FolderFile> flask_files() {
  return repo_files(
      "flask", 4, [](const std::string& n) { return "flask/blueprint" + n + ".py"; },
      [](const std::string& n) {
        return "def register_blueprint_" + n +
               "(app, blueprint):\n    \"\"\"Register a blueprint on the app and resize the hash "
               "table of routes.\"\"\"\n    app.blueprints[blueprint.name] = blueprint\n    "
               "return app  # " +
               std::string(kAnimals[std::stoi(n) % 4]) + "\n";
      });
}

std::vector<mcp::testing::FolderFile> bulk_files() {
  return repo_files(
      "bulk", 40, [](const std::string& n) { return "src/table" + n + ".py"; },
      [](const std::string& n) {
        return "def resize_hash_table_" + n +
               "(table):\n    \"\"\"Resize the hash table and register a blueprint of its "
               "buckets.\"\"\"\n    table.grow()\n    return table\n";
      });
}

std::unique_ptr<RunningServer> serve(const std::string& data, AuthState auth) {
  return serve_folder(data, hash_embedder(), std::move(auth));
}

class SemanticRestriction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    both_ = new TempDir("korvane-serve-sem-both");
    only_ = new TempDir("korvane-serve-sem-only");
    std::vector<mcp::testing::FolderFile> files = flask_files();
    for (auto& f : bulk_files()) files.push_back(f);
    mcp::testing::index_and_embed(*both_, files, hash_embedder());
    mcp::testing::index_and_embed(*only_, flask_files(), hash_embedder());
  }
  static void TearDownTestSuite() {
    delete both_;
    delete only_;
    both_ = only_ = nullptr;
  }

  static TempDir* both_;
  static TempDir* only_;
};

TempDir* SemanticRestriction::both_ = nullptr;
TempDir* SemanticRestriction::only_ = nullptr;

// (repo, path) of each hit, the nested hit for hybrid hits.
std::vector<std::string> hit_names(const Json& hits) {
  std::vector<std::string> out;
  if (!hits.is_array()) return out;
  for (const Json& h : hits) {
    const Json& hit = h.contains("hit") ? h["hit"] : h;
    out.push_back(hit.value("repo", "") + ":" + hit.value("path", ""));
  }
  return out;
}

TEST_F(SemanticRestriction, RestrictedCallerGetsWhatItsRepositoriesHold) {
  auto restricted =
      serve(both_->file("data"),
            testing::acl_auth({{"flask-tok", {"flask"}, ""}, {"all-tok", {"*"}, ""}}));
  auto alone = serve(only_->file("data"), AuthState{AuthConfig{AuthNone{}}, {}});
  ASSERT_TRUE(restricted && alone);
  struct Case {
    const char* name;
    std::string query;  // the query string after /search?
  };
  // BM25 leaves out words of more than 4 rows in 10, so its query names words of few rows.
  const Case cases[] = {
      {"semantic, register a blueprint", "q=register+a+blueprint&mode=semantic&limit=3"},
      {"semantic, hash table resize", "q=hash+table+resize&mode=semantic&limit=3"},
      {"semantic, more than flask holds", "q=hash+table+resize&mode=semantic&limit=10"},
      {"bm25", "q=alpaca+bison+camel+dingo&mode=bm25&limit=3"},
      {"hybrid", "q=resize+the+hash+table&mode=hybrid&limit=3"},
      {"hybrid, combmnz", "q=register+blueprint&mode=hybrid&fusion=combmnz&limit=3"},
  };
  size_t bulk_first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply mine =
        curl({"-H", "Authorization: Bearer flask-tok", restricted->url() + "/search?" + c.query});
    Reply theirs = curl({alone->url() + "/search?" + c.query});
    ASSERT_EQ(mine.status, 200) << mine.body;
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    const std::vector<std::string> got = hit_names(mine.json()["hits"]);
    const std::vector<std::string> want = hit_names(theirs.json()["hits"]);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size()) << mine.body;
    for (const std::string& name : got) EXPECT_EQ(name.rfind("flask:", 0), 0u) << name;
    Reply every =
        curl({"-H", "Authorization: Bearer all-tok", restricted->url() + "/search?" + c.query});
    const std::vector<std::string> all = hit_names(every.json()["hits"]);
    if (!all.empty() && all.front().rfind("bulk:", 0) == 0) ++bulk_first;
  }
  // The fixture shows the fault: over every repository, bulk's rows come first for most queries.
  EXPECT_GE(bulk_first, 3u);

  // MCP over HTTP: semantic_search and code_search in hybrid mode.
  struct Tool {
    const char* name;
    Json arguments;
  };
  const Tool tools[] = {
      {"semantic_search", Json{{"query", "hash table resize"}, {"k", 3}, {"format", "json"}}},
      {"code_search",
       Json{{"query", "hash table resize"}, {"mode", "hybrid"}, {"limit", 3}, {"format", "json"}}},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    const std::string body = Json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", Json{{"name", t.name}, {"arguments", t.arguments}}}}
                                 .dump();
    auto call = [&](const std::string& base, std::vector<std::string> auth) {
      std::vector<std::string> args = {
          "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
      args.insert(args.end(), auth.begin(), auth.end());
      args.push_back(base + "/mcp");
      Reply r = curl(args);
      EXPECT_EQ(r.status, 200) << r.body;
      const Json text = r.json()["result"]["content"][0]["text"];
      return parse_json(text.is_string() ? text.get<std::string>() : "").value_or(Json());
    };
    const Json mine = call(restricted->url(), {"-H", "Authorization: Bearer flask-tok"});
    const Json theirs = call(alone->url(), {});
    const std::vector<std::string> got = hit_names(mine["hits"]);
    EXPECT_FALSE(got.empty()) << mine;
    EXPECT_EQ(got.size(), hit_names(theirs["hits"]).size()) << mine;
    for (const std::string& name : got) EXPECT_EQ(name.rfind("flask:", 0), 0u) << name;
  }
}

}  // namespace
}  // namespace korvane::serve
