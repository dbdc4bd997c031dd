// Routes reading a damaged shard answer 500 with an error naming it, rather than answer as if
// the damaged documents or symbol and call lists were not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/mcp/embedded_folder_testing.h"
#include "app/serve/routes.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "embed/noop_reranker.h"
#include "index/shard_damage_testing.h"

namespace korvane::serve {
namespace {

namespace section = index::section;

// Fixture that indexes one pristine data directory once for the whole suite; every case works on
// its own copy, so the damage one case does never reaches the next.
class ServeDamagedIndex : public ::testing::Test {
 protected:
  // One Rust file in repo "core", where beta calls alpha, gives the index content, postings,
  // symbol and call entries for every route below to read.
  static void SetUpTestSuite() {
    pristine_ = new TempDir("korvane-serve-damaged");
    mcp::testing::index_and_embed(
        *pristine_,
        {{"core", "src/lib.rs",
          "pub fn alpha() -> u32 {\n    1\n}\n\npub fn beta() {\n    alpha();\n}\n"}},
        embedder());
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  // A function-local static, so indexing and each case's AppState use the same HashEmbedder(64)
  // and query vectors match the stored ones.
  static const embed::EmbedderPtr& embedder() {
    static const embed::EmbedderPtr hash = std::make_shared<embed::HashEmbedder>(64);
    return hash;
  }

  static TempDir* pristine_;
};

TempDir* ServeDamagedIndex::pristine_ = nullptr;

TEST_F(ServeDamagedIndex, RoutesNameTheDamagedShard) {
  using Handler = HttpResponse (*)(const AppState&, const HttpRequest&);
  // `kind` is the shard section damaged in the copy; params, query and body make up the request
  // handed to `handler`.
  struct Case {
    uint32_t kind;
    const char* name;
    Handler handler;
    std::vector<std::string> params;
    std::string query, body;
    bool restricted = false;  // through a view restricted to "core"
  };
  const std::string file = "repo=core&path=src/lib.rs";
  const std::string diff =
      R"({"repo":"core","diff":"--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -2 +2 @@\n-    1\n+    2\n"})";
  // One route can appear with several sections, such as symbol with kSymbolPostings and with
  // kContent, so each section the route reads is checked on its own.
  const Case cases[] = {
      {section::kContent, "outline", outline, {}, file, ""},
      {section::kContent, "span", span, {}, file + "&start=2", ""},
      {section::kContent, "span, restricted", span, {}, file, "", true},
      {section::kPostings, "search", search, {}, "q=alpha", ""},
      {section::kContent, "search, semantic", search, {}, "q=alpha&mode=semantic", ""},
      {section::kContent, "search, hybrid", search, {}, "q=alpha&mode=hybrid", ""},
      {section::kSymbolPostings, "symbol", symbol, {"alpha"}, "", ""},
      {section::kSymbolPostings, "symbol, restricted", symbol, {"alpha"}, "", "", true},
      {section::kContent, "symbol", symbol, {"alpha"}, "", ""},
      {section::kCallPostings, "calls", calls, {"alpha"}, "", ""},
      {section::kSymbolPostings, "impact/symbol", impact_symbol, {}, "name=alpha", ""},
      {section::kCallPostings, "impact/diff", impact_diff, {}, "", diff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with section " + std::to_string(c.kind) + " damaged");
    TempDir data;
    const std::string copy = data.file("copy");
    // damaged_copy returns the paths of the shards it damaged; the error must name one of them.
    const std::vector<std::string> shards =
        index::testing::damaged_copy(pristine_->file("data"), copy, c.kind);
    // The engine must still open over the damaged copy: the fault only shows when a route reads
    // the damaged section.
    auto engine = query::Engine::open(copy);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    const AppState state = make_app_state(std::move(*engine), embedder(),
                                          std::make_shared<embed::NoopReranker>(),
                                          AuthState{AuthConfig{AuthNone{}}, {}}, copy);
    HttpRequest req;
    req.params = c.params;
    req.query = c.query;
    req.body = c.body;
    // An allow list holding only "core" sends the request through a restricted view instead of the
    // shared engine.
    if (c.restricted) req.allow = std::make_shared<const std::vector<std::string>>(1, "core");
    const HttpResponse reply = c.handler(state, req);
    EXPECT_EQ(reply.status, 500) << reply.body;
    // A body that fails to parse becomes a null Json, so the check below fails instead of
    // throwing.
    const Json body = parse_json(reply.body).value_or(Json());
    const Json error = body.is_object() ? body.value("error", Json()) : Json();
    EXPECT_TRUE(error.is_string() && index::testing::names_one_of(error.get<std::string>(), shards))
        << reply.body;
  }
}

// A shard file cut short in place while the server has it mapped: a route that meets it answers
// 500 naming the shard, and the next requests are answered as well (the process is not ended by
// the fault on the mapping).
TEST_F(ServeDamagedIndex, ShardCutShortWhileMapped) {
  using Handler = HttpResponse (*)(const AppState&, const HttpRequest&);
  struct Case {
    const char* name;
    Handler handler;
    std::vector<std::string> params;
    std::string query;
  };
  const Case cases[] = {
      {"search", search, {}, "q=alpha"},
      {"search, semantic", search, {}, "q=alpha&mode=semantic"},
      {"symbol", symbol, {"alpha"}, ""},
      {"calls", calls, {"alpha"}, ""},
      {"outline", outline, {}, "repo=core&path=src/lib.rs"},
      {"span", span, {}, "repo=core&path=src/lib.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const std::string copy = data.file("copy");
    // The copy is left intact here so the engine opens and maps sound shard files before they are
    // cut.
    std::filesystem::copy(pristine_->file("data"), copy, std::filesystem::copy_options::recursive);
    auto engine = query::Engine::open(copy);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    const AppState state = make_app_state(std::move(*engine), embedder(),
                                          std::make_shared<embed::NoopReranker>(),
                                          AuthState{AuthConfig{AuthNone{}}, {}}, copy);
    std::vector<std::string> shards;
    // Each .vrsk shard is truncated to zero bytes while the engine still maps it, so reads land
    // past the end of the file.
    for (const auto& e : std::filesystem::directory_iterator(copy + "/shards")) {
      if (e.path().extension() != ".vrsk") continue;
      shards.push_back(e.path().string());
      ASSERT_EQ(::truncate(e.path().c_str(), 0), 0);
    }
    // With no shard found, nothing would have been cut and every check below would be meaningless.
    ASSERT_FALSE(shards.empty());
    HttpRequest req;
    req.params = c.params;
    req.query = c.query;
    // The second round shows the first fault did not end the process and that the same error is
    // answered again.
    for (int round = 0; round < 2; ++round) {
      const HttpResponse reply = c.handler(state, req);
      EXPECT_EQ(reply.status, 500) << reply.body;
      const Json body = parse_json(reply.body).value_or(Json());
      const Json error = body.is_object() ? body.value("error", Json()) : Json();
      ASSERT_TRUE(error.is_string()) << reply.body;
      EXPECT_TRUE(index::testing::names_one_of(error.get<std::string>(), shards)) << reply.body;
      // Beyond naming the shard, the message must say the file was cut short, which tells this
      // case apart from other damage.
      EXPECT_NE(error.get<std::string>().find("cut short"), std::string::npos) << reply.body;
    }
  }
}

}  // namespace
}  // namespace korvane::serve
