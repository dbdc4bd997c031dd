// The tools that search the semantic planes, on a real data directory embedded with the hash
// embedder: the lexical search's hybrid retry, semantic_search and the two searching modes of
// code_search, recall over sessions and runs (both modes), and the prewarmed sidecars taken over
// by the next call.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/mcp/call_tool.h"
#include "app/mcp/embedded_folder_testing.h"
#include "app/mcp/search_helpers.h"
#include "app/mcp/semantic_ops.h"
#include "app/mcp/server.h"
#include "app/mcp/state_check.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "embed/rindex_embedder.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/repo_state.h"
#include "ingest/worktree.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `n` numbered filler lines with `line` at 1-based position `at`.
std::string lines_with(int n, int at, const std::string& line) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += i == at ? line : "filler line number " + std::to_string(i);
    out += "\n";
  }
  return out;
}

class SemanticToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVANE_NO_USAGE", "1", 1);
    ::setenv("CLAUDE_CONFIG_DIR", claude_.path().c_str(), 1);
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    // Transcripts and their cards live in the data directory's sessions folder, as imported.
    const auto index = [&](const std::string& name,
                           const std::map<std::string, std::string>& files) {
      const std::string dir = name == "sessions" ? data_ / "sessions" : work_ / name;
      for (const auto& [path, text] : files) put(dir + "/" + path, text);
      ASSERT_TRUE(ingest::index_repo_or_folder(dir, name, data_.path(), *cas).ok());
    };
    index("core",
          {{"src/lib.rs", "fn alpha_parse() {}\n"}, {"src/render.rs", "fn gamma_render() {}\n"}});
    index("web",
          {{"app.js", "function alpha_parse() {}\n"}, {"gamma.js", "const gamma_render = 1;\n"}});
    // A session of another project that only mentions the linker, with its card; a run log that
    // holds the whole question on line 8.
    index("sessions", {{"-other-project/s1.md", lines_with(12, 5, "we looked at the linker today")},
                       {"-other-project/s1.card.md", "linker error undefined symbol\n"}});
    index("runs", {{"web/build.log", lines_with(60, 8, "linker error: undefined symbol foo")}});
    auto set = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(semantic::rebuild_all(*set, data_.path(), embedder_).ok());
    auto engine = query::Engine::open(data_.path());
    ASSERT_TRUE(engine.ok());
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    ::unsetenv("KORVANE_NO_USAGE");
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }

  // The tool's text, or "error <code>: <message>".
  std::string call(std::string_view name, const Json& args, OutputFormat format,
                   const std::optional<std::string>& current = std::nullopt) {
    ReadCache cache;
    builtin_.reset();
    ToolResult<Json> r = call_tool(
        ToolCall{*engine_, embedder_.get(), nullptr, name, args, format, current, cache, builtin_});
    if (!r.ok()) return "error " + std::to_string(r.error().code) + ": " + r.error().message;
    return (*r)["content"][0]["text"].get<std::string>();
  }
  Json call_json(std::string_view name, const Json& args,
                 const std::optional<std::string>& current = std::nullopt) {
    const std::string text = call(name, args, OutputFormat::kJson, current);
    EXPECT_TRUE(Json::accept(text)) << text;
    return Json::accept(text) ? Json::parse(text) : Json();
  }

  TempDir data_, work_, claude_;
  embed::EmbedderPtr embedder_ = std::make_shared<embed::HashEmbedder>(64);
  std::unique_ptr<query::Engine> engine_;
  std::optional<uint64_t> builtin_;
};

TEST_F(SemanticToolsTest, LexicalSearchFallsBackToHybridWhenNoLineHoldsEveryWord) {
  const std::string text =
      call("code_search", Json{{"query", "alpha_parse gamma_render"}}, OutputFormat::kText, "core");
  EXPECT_EQ(text.rfind("no line has every word; ranked by any of them (hybrid):\ncore:src/", 0), 0u)
      << text;
  EXPECT_EQ(builtin_, std::nullopt);  // the grep baseline of the empty lexical answer is dropped
  const Json json = call_json("code_search", Json{{"query", "alpha_parse gamma_render"}});
  EXPECT_EQ(json.value("fallback", ""), "hybrid") << json;
  ASSERT_FALSE(json.value("hits", Json::array()).empty());
  EXPECT_TRUE(json["hits"][0].contains("rrf") && json["hits"][0].contains("bm25_rank"));
  // No retry for one word, nor when the query asks for session transcripts.
  EXPECT_EQ(call("code_search", Json{{"query", "nowhere_to_be_found"}}, OutputFormat::kText),
            "no hits");
  EXPECT_EQ(call("code_search", Json{{"query", "alpha_parse gamma_render repo:sessions"}},
                 OutputFormat::kText),
            "no hits");
}

TEST_F(SemanticToolsTest, SemanticAndHybridModesAnswer) {
  // The current repository's hits come first, session transcripts never show.
  const Json sem = call_json("semantic_search", Json{{"query", "alpha_parse"}, {"k", 2}}, "core");
  ASSERT_EQ(sem["hits"].size(), 2u) << sem;
  EXPECT_EQ(sem["hits"][0]["repo"], "core");
  for (const char* mode : {"semantic", "hybrid"}) {
    SCOPED_TRACE(mode);
    const Json r = call_json("code_search", Json{{"query", "gamma_render"}, {"mode", mode}}, "web");
    ASSERT_FALSE(r["hits"].empty()) << r;
    const Json& first = r["hits"][0].contains("hit") ? r["hits"][0]["hit"] : r["hits"][0];
    EXPECT_EQ(first["repo"], "web");
    for (const Json& h : r["hits"]) {
      EXPECT_NE((h.contains("hit") ? h["hit"] : h)["repo"], "sessions");
    }
  }
  // A repo: word scopes the hybrid search.
  const Json scoped =
      call_json("code_search", Json{{"query", "alpha_parse repo:web"}, {"mode", "hybrid"}}, "core");
  ASSERT_FALSE(scoped["hits"].empty());
  for (const Json& h : scoped["hits"]) EXPECT_EQ(h["hit"]["repo"], "web");
  // Without an embedder the searches fail with the tool's own text.
  ReadCache cache;
  const Json args{{"query", "x"}};
  const ToolResult<Json> r =
      call_tool(ToolCall{*engine_, nullptr, nullptr, "semantic_search", args, OutputFormat::kText,
                         std::nullopt, cache, builtin_});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -32603);
  EXPECT_EQ(r.error().message, "semantic search failed: semantic search needs an embedder");
}

// The bm25 mode of code_search: the BM25 leg alone, current repository first, no transcripts;
// and a pattern that does not compile fails every mode with the lexical mode's error.
TEST_F(SemanticToolsTest, Bm25ModeAndInvalidPatternsInEveryMode) {
  const Json bm25 =
      call_json("code_search", Json{{"query", "gamma_render"}, {"mode", "bm25"}}, "web");
  ASSERT_FALSE(bm25["hits"].empty()) << bm25;
  EXPECT_EQ(bm25["hits"][0]["repo"], "web") << bm25;
  for (const Json& h : bm25["hits"]) EXPECT_NE(h["repo"], "sessions");
  const std::string text =
      call("code_search", Json{{"query", "linker"}, {"mode", "bm25"}}, OutputFormat::kText);
  EXPECT_NE(text.find("runs:web/build.log"), std::string::npos) << text;
  EXPECT_EQ(text.find("sessions:"), std::string::npos) << text;

  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  const std::string regex = "error -32602: invalid query: invalid regex /foo(/";
  const Case cases[] = {
      {"lexical", {{"query", "/foo(/"}}, regex},
      {"semantic", {{"query", "/foo(/"}, {"mode", "semantic"}}, regex},
      {"bm25", {{"query", "/foo(/"}, {"mode", "bm25"}}, regex},
      {"hybrid", {{"query", "alpha_parse /foo(/"}, {"mode", "hybrid"}}, regex},
      {"combmnz", {{"query", "/foo(/"}, {"mode", "hybrid"}, {"fusion", "combmnz"}}, regex},
      {"an unknown mode names bm25 among the modes",
       {{"query", "x"}, {"mode", "BM25"}},
       "error -32602: invalid mode 'BM25' (expected lexical|semantic|hybrid|bm25)"},
      {"bm25 does not fuse",
       {{"query", "x"}, {"mode", "bm25"}, {"fusion", "combmnz"}},
       "error -32602: fusion requires mode=hybrid"},
      {"bm25 does not rerank",
       {{"query", "x"}, {"mode", "bm25"}, {"rerank", true}},
       "error -32602: rerank=true requires mode=hybrid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::optional<std::string>& current :
         {std::optional<std::string>(), std::optional<std::string>("core")}) {
      const std::string got = call("code_search", c.args, OutputFormat::kText, current);
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    }
  }
}

// A semantic search for a current repository the model has no vectors of shows other
// repositories' hits only: the answer says so, and how to make them, as the command line does.
TEST_F(SemanticToolsTest, SemanticSearchSaysWhereTheModelHasNoVectors) {
  auto cas = ingest::cas::Cas::open(data_ / "cas");
  ASSERT_TRUE(cas.ok());
  put(work_ / "fresh/lib.rs", "fn alpha_parse_fresh() {}\n");
  ASSERT_TRUE(ingest::index_repo_or_folder(work_ / "fresh", "fresh", data_.path(), *cas).ok());
  auto engine = query::Engine::open(data_.path());
  ASSERT_TRUE(engine.ok());
  engine_ = std::move(*engine);
  const std::string note = "no vectors for the model \"" + embedder_->model_id() +
                           "\" in repo fresh, so no hit is from it; make them with: korvane embed "
                           "--repo fresh --data-dir " +
                           data_.path();
  const std::string text =
      call("semantic_search", Json{{"query", "alpha_parse"}}, OutputFormat::kText, "fresh");
  EXPECT_TRUE(text.starts_with(note + "\n")) << text;
  EXPECT_NE(text.find("core:src/lib.rs"), std::string::npos) << text;
  const Json json = call_json("semantic_search", Json{{"query", "alpha_parse"}}, "fresh");
  EXPECT_EQ(json.value("note", ""), note) << json;
  EXPECT_FALSE(json["hits"].empty());
  // Embedded repositories, and a session without a current one, answer without a note.
  for (const std::optional<std::string>& current :
       {std::optional<std::string>("core"), std::optional<std::string>()}) {
    const Json plain = call_json("semantic_search", Json{{"query", "alpha_parse"}}, current);
    EXPECT_FALSE(plain.contains("note")) << plain;
  }

  // A data folder never embedded: nothing to show, and the note says the index has no vectors.
  TempDir bare;
  ASSERT_TRUE(ingest::index_repo_or_folder(work_ / "fresh", "fresh", bare.path(), *cas).ok());
  auto unembedded = query::Engine::open(bare.path());
  ASSERT_TRUE(unembedded.ok());
  engine_ = std::move(*unembedded);
  EXPECT_EQ(call("semantic_search", Json{{"query", "alpha_parse"}}, OutputFormat::kText),
            "no vectors for the model \"" + embedder_->model_id() +
                "\" in this index; make them with: korvane embed --data-dir " + bare.path() +
                "\nno hits");
}

// The tools' semantic hits, made only for the rows kept, are those of every row folded: for each
// current repository (none, one, the sessions) and each count.
TEST_F(SemanticToolsTest, FirstSemanticHitsAreTheFoldedHitsOfEveryRow) {
  const std::optional<std::string> currents[] = {std::nullopt, "core", "web", "sessions", "runs"};
  for (const std::string query : {"alpha_parse", "linker error undefined symbol", "gamma"}) {
    for (const std::optional<std::string>& current : currents) {
      for (size_t k : {0, 1, 2, 3, 10}) {
        SCOPED_TRACE(query + " in " + current.value_or("-") + ", k " + std::to_string(k));
        const size_t pool = size_t(search_pool(k, current.has_value()));
        auto all = semantic::search_semantic_in(*engine_, query, pool, embedder_.get(), {});
        ASSERT_TRUE(all.ok());
        fold_other_repos(*all, current, k, std::nullopt);
        auto first =
            semantic::search_semantic_first(*engine_, query, pool, k, embedder_.get(), {}, current);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(dump_json(to_json(*first)), dump_json(to_json(*all)));
      }
    }
  }
}

// The documents learnt readable stay decompressed in the engine's content cache: the engine that
// learnt them, and each engine reloaded after it that takes over its caches, answers the semantic
// tools as an engine that learnt nothing while a re-index changes a document's text (its rows
// embedded again) and a merge renumbers every document underneath.
TEST_F(SemanticToolsTest, DocumentsKeptByTheLearningAnswerAsUnkeptOnesWhileTheIndexChanges) {
  const std::string model = embedder_->model_id();
  const auto answer = [&](const query::Engine& engine, const Json& call,
                          const std::optional<std::string>& current) {
    ReadCache cache;
    std::optional<uint64_t> builtin;
    ToolResult<Json> r =
        call_tool(ToolCall{engine, embedder_.get(), nullptr, call["name"].get<std::string>(),
                           call["arguments"], OutputFormat::kJson, current, cache, builtin});
    return r.ok() ? dump_json(*r) : "error " + r.error().message;
  };
  const Json calls[] = {
      Json{{"name", "semantic_search"}, {"arguments", {{"query", "alpha parse"}, {"k", 3}}}},
      Json{{"name", "semantic_search"}, {"arguments", {{"query", "gamma render"}}}},
      Json{{"name", "code_search"},
           {"arguments", {{"query", "alpha beta"}, {"mode", "semantic"}, {"limit", 2}}}},
      Json{{"name", "code_search"}, {"arguments", {{"query", "gamma"}, {"mode", "hybrid"}}}},
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    auto plain = query::Engine::open(data_.path());
    ASSERT_TRUE(plain.ok());
    for (const Json& c : calls) {
      for (const std::optional<std::string>& current : {std::optional<std::string>(), {"core"}}) {
        SCOPED_TRACE(c.dump() + " in " + current.value_or("-"));
        const std::string want = answer(**plain, c, current);
        EXPECT_EQ(answer(*engine_, c, current), want);
        EXPECT_EQ(answer(*engine_, c, current), want);  // the second time from the cache
      }
    }
  };
  // As the server reloads: the shards' unchanged files shared, then the caches taken over.
  const auto reload = [&] {
    auto fresh = query::Engine::open(data_.path(), engine_.get());
    ASSERT_TRUE(fresh.ok());
    (*fresh)->inherit_sidecars(*engine_);
    engine_ = std::move(*fresh);
  };
  semantic::learn_readable_rows(*engine_, model);
  // A cache that holds an entry keeps nothing more under a bound of one entry.
  ASSERT_FALSE(
      engine_->keep_document(0, 0, std::make_shared<const query::CachedContent>("x"), 1, 1 << 20));
  check("learnt");

  auto cas = ingest::cas::Cas::open(data_ / "cas");
  ASSERT_TRUE(cas.ok());
  put(work_ / "core/src/lib.rs", "fn alpha_parse() {\n    gamma_render();\n}\n");
  ASSERT_TRUE(ingest::reindex_worktree_cached("core", data_.path(), *cas, nullptr).ok());
  {
    auto set = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(semantic::embed_repos(*set, data_.path(), {"core"}, embedder_).ok());
  }
  reload();
  check("after a re-index");

  {
    auto set = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set->merge(data_ / "shards", 1).ok());
  }
  reload();
  check("after a merge");
}

// The coverage check through an engine's open planes finds what a check that opens the planes
// itself finds, while documents are added, embedded and the planes compacted underneath.
TEST_F(SemanticToolsTest, CoverageThroughOpenPlanesAnswersAsFromTheFiles) {
  const std::string model = embedder_->model_id();
  (void)engine_->vec_index(model);
  (void)engine_->bm25_index(model);
  const semantic::OpenPlanes open = semantic::open_planes(*engine_, model);
  ASSERT_TRUE(open.vec && open.bm25);
  auto cas = ingest::cas::Cas::open(data_ / "cas");
  ASSERT_TRUE(cas.ok());
  std::vector<std::vector<semantic::DocKey>> answers;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    auto set = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(set.ok());
    auto own = semantic::unembedded_docs(*set, data_.path(), model);
    auto shared = semantic::unembedded_docs(*set, data_.path(), model, open);
    ASSERT_TRUE(own.ok() && shared.ok());
    EXPECT_EQ(*shared, *own);
    answers.push_back(*own);
  };
  check("unchanged");
  put(work_ / "extra/added.rs", "fn delta_added() {}\n");
  ASSERT_TRUE(ingest::index_repo_or_folder(work_ / "extra", "extra", data_.path(), *cas).ok());
  check("a document added");
  {
    auto set = index::ShardSet::open_dir(data_ / "shards");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(semantic::embed_docs(*set, data_.path(), answers.back(), embedder_).ok());
  }
  check("the document embedded");
  ASSERT_TRUE(semantic::compact_vectors(data_.path(), model).ok());
  check("the planes compacted");
  ASSERT_EQ(answers.size(), 4u);
  const semantic::DocKey added{"extra", "added.rs"};
  EXPECT_EQ(std::count(answers[0].begin(), answers[0].end(), added), 0);
  EXPECT_EQ(std::count(answers[1].begin(), answers[1].end(), added), 1);
  EXPECT_TRUE(answers[2].empty());
  EXPECT_TRUE(answers[3].empty());
}

TEST_F(SemanticToolsTest, RecallMergesSessionsAndRunsByScoreAndReadsTheLoneExchange) {
  // The run log holds every word on one line (three legs); the session only shares a word. The
  // sessions are searched first, yet the run comes first; the card is left out.
  const Json all = call_json("recall", Json{{"query", "linker error undefined symbol"}});
  ASSERT_EQ(all["hits"].size(), 2u) << all;
  EXPECT_EQ(all["hits"][0]["repo"], "runs");
  EXPECT_EQ(all["hits"][0]["path"], "web/build.log");
  EXPECT_EQ(all["hits"][1]["path"], "-other-project/s1.md");
  EXPECT_TRUE(all["exchange"].is_null());

  const Json one =
      call_json("recall", Json{{"query", "linker error undefined symbol"}, {"limit", 1}});
  ASSERT_EQ(one["hits"].size(), 1u) << one;
  EXPECT_EQ(one["hits"][0]["line"], 8);
  const Json& ex = one["exchange"];
  EXPECT_EQ(ex["repo"], "runs");
  EXPECT_EQ(ex["path"], "web/build.log");
  EXPECT_EQ(ex["start"], 4);
  EXPECT_EQ(ex["end"], 44);
  const std::string text = ex["text"].get<std::string>();
  EXPECT_EQ(text.rfind("filler line number 4\n", 0), 0u) << text;
  EXPECT_NE(text.find("linker error: undefined symbol foo\n"), std::string::npos);

  // Text: the hit list, a blank line, then the span.
  const std::string plain =
      call("recall", Json{{"query", "linker error undefined symbol"}, {"limit", 1}},
           OutputFormat::kText);
  EXPECT_EQ(plain.rfind("runs:web/build.log", 0), 0u) << plain;
  EXPECT_NE(plain.find("\n\nruns:web/build.log L4-44\n"), std::string::npos) << plain;

  // Brief mode with a query: the hits of the transcript and of its card count for one card.
  EXPECT_EQ(call("recall", Json{{"query", "linker"}, {"brief", true}}, OutputFormat::kJson),
            "sessions:-other-project/s1.card.md\nlinker error undefined symbol");
}

// The prewarmed engine becomes the live one while the shard directory is as it was when the
// engine opened; once a shard came since, the live engine takes over its sidecars only and the
// reload shows the new shard.
TEST_F(SemanticToolsTest, PrewarmedEngineIsTakenOverByTheNextCall) {
  for (const bool shard_added : {false, true}) {
    SCOPED_TRACE(shard_added ? "a shard added after the prewarm" : "shards unchanged");
    auto opened = query::Engine::open(data_.path());
    ASSERT_TRUE(opened.ok());
    auto s = std::make_unique<McpServer>(std::move(*opened), embedder_, nullptr);
    s->with_current_repo("core");
    ASSERT_FALSE(s->sidecars_loaded(embedder_->model_id()));
    s->prewarm_sidecars();
    for (int i = 0; i < 1000 && !s->warm_engine_parked(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(s->warm_engine_parked());
    EXPECT_FALSE(s->sidecars_loaded(embedder_->model_id()));
    const query::Engine* warm = s->parked_engine();
    if (shard_added) {
      auto cas = ingest::cas::Cas::open(data_ / "cas");
      ASSERT_TRUE(cas.ok());
      put(work_ / "late/late.md", "written after the prewarm\n");
      ASSERT_TRUE(ingest::index_repo_or_folder(work_ / "late", "late", data_.path(), *cas).ok());
    }
    ToolResult<ToolAnswer> r =
        s->call_tool(Json{{"name", "list_files"}, {"arguments", Json::object()}});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(s->warm_engine_parked());
    EXPECT_TRUE(s->sidecars_loaded(embedder_->model_id()));
    // Once replaced, the warm engine is freed and a new one may take its address: only the
    // unchanged case can be told by the pointer; the added shard shows by what the engine finds.
    if (!shard_added) {
      EXPECT_EQ(s->live_engine(), warm);
    }
    EXPECT_EQ(s->live_engine()->locate_doc("late", "late.md").has_value(), shard_added);
    s->finish_background_work();
  }
}

// The transport's idle steps adopt the parked engine as the next call would, then warm the
// request thread; a server that ran them answers every call as one that never did, whether the
// shards stayed as the prewarm saw them, a shard came after it parked its engine, or a shard came
// between the steps (the parse samples then name documents of an engine no longer live), or the
// current repository's registration went away after the steps had checked it (and kept the
// verdict: the state file was older than the check's settle time).
TEST_F(SemanticToolsTest, IdleStepsAnswerAsAServerWithoutThem) {
  enum class Change { kNone, kBeforeAdoption, kBetweenSteps, kUnregisteredAfterSteps };
  // Runs the steps until none is left, or (with `ran_at_most`) until that many have run: the
  // first is the adoption, the second chooses the parse samples and decompresses.
  const auto run_idle = [](McpServer& s, int ran_at_most) {
    int ran = 0;
    for (int i = 0; i < 2000; ++i) {
      const McpServer::IdleStep step = s.idle_step();
      if (step == McpServer::IdleStep::kDone) return true;
      if (step == McpServer::IdleStep::kWaiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (++ran == ran_at_most) {
        return false;
      }
    }
    return false;
  };
  int late = 0;
  for (const Change change : {Change::kNone, Change::kBeforeAdoption, Change::kBetweenSteps,
                              Change::kUnregisteredAfterSteps}) {
    SCOPED_TRACE(int(change));
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    const auto add_shard = [&] {
      const std::string name = "late" + std::to_string(late++);
      put(work_ / (name + "/late.rs"), "fn late_fn() {}\n");
      ASSERT_TRUE(ingest::index_repo_or_folder(work_ / name, name, data_.path(), *cas).ok());
    };
    auto opened = query::Engine::open(data_.path());
    ASSERT_TRUE(opened.ok());
    auto idle = std::make_unique<McpServer>(std::move(*opened), embedder_, nullptr);
    idle->with_current_repo("core");
    idle->prewarm_sidecars();
    if (change == Change::kBeforeAdoption) {
      for (int i = 0; i < 1000 && !idle->warm_engine_parked(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      add_shard();
    }
    if (change == Change::kBetweenSteps) {
      run_idle(*idle, 2);
      add_shard();
      // A call reloads the engine, and the remaining steps meet the new one.
      ASSERT_TRUE(
          idle->call_tool(Json{{"name", "list_files"}, {"arguments", Json::object()}}).ok());
    }
    const std::string core_state = ingest::state_path(data_.path(), "core");
    if (change == Change::kUnregisteredAfterSteps) {
      // The state file's last change (ctime, which cannot be set back) past the settle time.
      struct stat st;
      ASSERT_EQ(::stat(core_state.c_str(), &st), 0);
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
      const auto settled = changed + std::chrono::nanoseconds(kStampSettleNs + 100'000'000);
      if (settled > std::chrono::system_clock::now()) std::this_thread::sleep_until(settled);
    }
    ASSERT_TRUE(run_idle(*idle, -1));
    EXPECT_FALSE(idle->warm_engine_parked());
    EXPECT_TRUE(idle->sidecars_loaded(embedder_->model_id()));
    if (change == Change::kUnregisteredAfterSteps) {
      ASSERT_TRUE(std::filesystem::remove(core_state));
    }

    opened = query::Engine::open(data_.path());
    ASSERT_TRUE(opened.ok());
    auto cold = std::make_unique<McpServer>(std::move(*opened), embedder_, nullptr);
    cold->with_current_repo("core");
    const Json calls[] = {
        Json{{"name", "list_files"}, {"arguments", Json::object()}},
        Json{{"name", "find_symbol"}, {"arguments", {{"name", "alpha_parse"}}}},
        Json{{"name", "find_symbol"}, {"arguments", {{"name", "late_fn"}}}},
        Json{{"name", "file_outline"}, {"arguments", {{"repo", "core"}, {"path", "src/lib.rs"}}}},
        Json{{"name", "read_span"},
             {"arguments", {{"repo", "web"}, {"path", "app.js"}, {"start", 1}}}},
        Json{{"name", "code_search"}, {"arguments", {{"query", "gamma_render"}}}},
        Json{{"name", "semantic_search"}, {"arguments", {{"query", "alpha parse"}, {"k", 3}}}},
    };
    for (const Json& c : calls) {
      SCOPED_TRACE(c.dump());
      ToolResult<ToolAnswer> a = idle->call_tool(c), b = cold->call_tool(c);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->content, b->content);
    }
    idle->finish_background_work();
    cold->finish_background_work();
  }
}

// The semantic warm-up holds the random-indexing model's tables on huge pages (on a thread of
// its own): semantic_search then answers as a process that reads them from the model file, also
// once a re-embed has saved a new file (whose tables are held in turn).
TEST(ModelTablesWarmup, AnswersAsFromTheModelFileAcrossAReembed) {
  TempDir root;
  auto opened = embed::RandomIndexingEmbedder::open(root.file("data"));
  ASSERT_TRUE(opened.ok());
  const embed::RandomIndexingEmbedder::Ptr warm = *opened;
  std::vector<testing::FolderFile> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back({"core", "src/f" + std::to_string(i) + ".c",
                     "/* socket buffer memory " + std::to_string(i) + " */\nint alloc_skb" +
                         std::to_string(i) + "(int len) { return len * " + std::to_string(i) +
                         "; }\n" + (i % 2 ? "usb device class\n" : "timer wheel expiry\n")});
  }
  testing::index_and_embed(root, files, warm);
  const auto held = [&] {
    return warm->with_model(
        [](const embed::Model& m) { return m.vocab.base && m.vocab.base->tables_held(); });
  };
  const std::vector<std::string> questions = {"how does a socket buffer get its memory",
                                              "usb device class", "alloc_skb3", "nothing known"};
  const auto answers = [&](const embed::Embedder& embedder) {
    auto engine = query::Engine::open(root.file("data"));
    EXPECT_TRUE(engine.ok());
    std::vector<std::string> out;
    for (const std::string& q : questions) {
      ToolResult<Json> r = remote_call_tool(**engine, &embedder, nullptr, "semantic_search",
                                            Json{{"query", q}, {"k", 5}}, OutputFormat::kText);
      out.push_back(r.ok() ? dump_json(*r) : "error");
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // A new repository and a re-embed of all: the model learns and saves a new file.
      testing::index_and_embed(
          root, {{"more", "late.c", "/* socket buffer late memory */\nint late(void);\n"}}, warm);
    } else {
      auto engine = query::Engine::open(root.file("data"));
      ASSERT_TRUE(engine.ok());
      semantic::warm_semantic_rows(**engine, *warm, "socket");
    }
    for (int i = 0; i < 500 && !held(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held());
    auto cold = embed::RandomIndexingEmbedder::open(root.file("data"));
    ASSERT_TRUE(cold.ok());
    EXPECT_EQ(answers(*warm), answers(**cold));
    EXPECT_NE(answers(*warm)[0], "error");
  }
}

}  // namespace
}  // namespace korvane::mcp
