#include "query/symbol_lookup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "query/lookup_fixture.h"
#include "query/outlines.h"

namespace korvane::query {
namespace {

using fixture::ScratchDir;
using fixture::SourceDoc;

// "repo:path:line score" per hit, for compact comparisons.
std::vector<std::string> brief(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) {
    char score[32];
    std::snprintf(score, sizeof score, "%.1f", h.score);
    out.push_back(h.repo + ":" + h.path + ":" + std::to_string(h.line) + " " + score);
  }
  return out;
}

const char* kParserPy =
    "class Parser:\n"
    "    def __init__(self, text):\n"
    "        self.text = text\n"
    "\n"
    "    def parse(self, x):\n"
    "        return x\n"
    "\n"
    "def parse_query(q):\n"
    "    return Parser(q).parse(q)\n";

const char* kMainPy =
    "import json\n"
    "from parser import Parser, parse_query\n"
    "\n"
    "def run(text):\n"
    "    p = Parser(text)\n"
    "    a = p.parse(text)\n"
    "    b = json.parse(text)\n"
    "    c = CONFIG.parse(text)\n"
    "    d = Other.parse(text)\n"
    "    return parse_query(a) + json.dumps(b)\n";

const char* kUtilRs =
    "pub fn compute() -> u32 {\n"
    "    1\n"
    "}\n";

const char* kLibRs =
    "mod util;\n"
    "pub fn go(x: Thing) -> u32 {\n"
    "    let a = util::compute();\n"
    "    let b = other::compute();\n"
    "    let c = x.compute();\n"
    "    a + b + c\n"
    "}\n";

const char* kRenderTs =
    "export function render(v: number): string {\n"
    "  return String(v);\n"
    "}\n";

const char* kServerGo =
    "package server\n"
    "\n"
    "type Server struct{}\n"
    "\n"
    "func (s *Server) Serve() error {\n"
    "\treturn nil\n"
    "}\n"
    "\n"
    "func Start() {\n"
    "\tsrv := &Server{}\n"
    "\tsrv.Serve()\n"
    "\thttp.Serve(nil, nil)\n"
    "}\n";

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shards_ = dir_.sub("shards");
    std::vector<SourceDoc> docs = {
        {"app", "src/parser.py", kParserPy}, {"app", "src/main.py", kMainPy},
        {"app", "src/util/mod.rs", kUtilRs}, {"app", "src/lib.rs", kLibRs},
        {"web", "ui/render.ts", kRenderTs},  {"app", "ui/render.ts", kRenderTs},
        {"app", "net/server.go", kServerGo},
    };
    auto written = fixture::write_shard(shards_, docs);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(engine).value();
  }

  ScratchDir dir_;
  std::string shards_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(LookupTest, FindSymbolByExactNameAndByFallback) {
  struct Case {
    std::string_view name;
    size_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Only the exact name, although parse_query contains it.
      {"parse", 50, {"app:src/parser.py:5 10.0"}},
      {"compute", 50, {"app:src/util/mod.rs:1 10.0"}},
      // Equal scores: repository, then path, then line.
      {"render", 50, {"app:ui/render.ts:1 10.0", "web:ui/render.ts:1 10.0"}},
      {"render", 1, {"app:ui/render.ts:1 10.0"}},
      {"render", 0, {}},
      // No definition of "query": the identifier parse_query that holds it is defined once,
      // though three lines in two files mention it.
      {"query", 50, {"app:src/parser.py:8 1.0"}},
      // Identifiers containing "Serv" on the lines that hold it: Server and Serve.
      {"Serv", 50, {"app:net/server.go:3 1.0", "app:net/server.go:5 1.0"}},
      // Too short for a trigram: the documents come from a scan, with the same answer.
      {"Se", 50, {"app:net/server.go:3 1.0", "app:net/server.go:5 1.0"}},
      {"erv", 50, {"app:net/server.go:3 1.0", "app:net/server.go:5 1.0"}},
      // Three lines of two files hold "e_qu", all in parse_query, defined once.
      {"e_qu", 50, {"app:src/parser.py:8 1.0"}},
      {"ute", 50, {"app:src/util/mod.rs:1 1.0"}},
      {"x_y", 50, {}},
      {"nowhere_at_all", 50, {}},
      {"", 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    std::vector<SearchHit> hits = find_symbol(*engine_, c.name, c.limit);
    EXPECT_EQ(brief(hits), c.want);
    for (const SearchHit& h : hits) EXPECT_EQ(h.col, 0u);
  }
}

TEST_F(LookupTest, HitCarriesSnippetAndLanguage) {
  std::vector<SearchHit> hits = find_symbol(*engine_, "parse", 50);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "def parse(self, x):");
  EXPECT_EQ(hits[0].lang, Lang::kPython);
}

TEST_F(LookupTest, WhoCallsKeepsPlausibleSites) {
  struct Case {
    std::string_view name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // p.parse (method flag) and Parser(q).parse (qualifier Parser) pass; json.parse,
      // CONFIG.parse and Other.parse do not.
      {"parse", {"app:src/main.py:6 1.0", "app:src/parser.py:9 1.0"}},
      // util::compute passes; other::compute and x.compute (no receiver) do not.
      {"compute", {"app:src/lib.rs:3 1.0"}},
      // srv.Serve passes on the method flag; http.Serve is a library call.
      {"Serve", {"app:net/server.go:11 1.0"}},
      // No definition anywhere: the shape is open and every recorded site is kept.
      {"dumps", {"app:src/main.py:10 1.0"}},
      {"no_such_callee", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<SearchHit> hits = who_calls(*engine_, c.name, 50);
    EXPECT_EQ(brief(hits), c.want);
    for (const SearchHit& h : hits) EXPECT_EQ(h.col, 0u);
  }
  EXPECT_TRUE(who_calls(*engine_, "parse", 0).empty());
  std::vector<SearchHit> one = who_calls(*engine_, "parse", 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].snippet, "a = p.parse(text)");
}

TEST_F(LookupTest, RootShapeFromDefinitions) {
  RootShape parse = root_shape(*engine_, "parse");
  EXPECT_FALSE(parse.open);
  EXPECT_TRUE(parse.method);
  EXPECT_EQ(std::vector<std::string>(parse.qualifiers.begin(), parse.qualifiers.end()),
            (std::vector<std::string>{"Parser", "parser", "src"}));
  EXPECT_EQ(parse.langs, std::set<Lang>{Lang::kPython});
  RootShape none = root_shape(*engine_, "dumps");
  EXPECT_TRUE(none.open);
}

TEST_F(LookupTest, PostingHitOutOfRange) {
  EXPECT_FALSE(posting_hit(*engine_, 7, 0, 1, 1.0f));
  EXPECT_FALSE(posting_hit(*engine_, 0, 9999, 1, 1.0f));
  std::optional<SearchHit> past_end = posting_hit(*engine_, 0, 0, 500, 2.5f);
  ASSERT_TRUE(past_end);  // a line past the end of the file still names the document
  EXPECT_EQ(past_end->snippet, "");
  EXPECT_EQ(past_end->score, 2.5f);
}

// One engine serves many threads: every thread sees the single-threaded answers while the
// content and outline caches fill under them.
TEST_F(LookupTest, ConcurrentLookupsAgree) {
  const std::vector<std::string> want_defs = brief(find_symbol(*engine_, "query", 50));
  const std::vector<std::string> want_calls = brief(who_calls(*engine_, "parse", 50));
  auto fresh = Engine::open(dir_.path());
  ASSERT_TRUE(fresh.ok());
  const Engine& shared = **fresh;
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        if (brief(find_symbol(shared, "query", 50)) != want_defs) ++bad[t];
        if (brief(who_calls(shared, "parse", 50)) != want_calls) ++bad[t];
        OutlineList o = outline_cached(shared, "app", "src/parser.py");
        if (!o || o->size() != 4) ++bad[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

// Real callers that a definition's first line alone would reject: a Rust visibility with
// parentheses before the parameter list, parameter lists that begin on the next line, and Go
// calls qualified by the defining file's package (its folder, or its package clause).
TEST(LookupCallersTest, MethodFlagAndPackageFromTheWholeDefinition) {
  const char* app_py =
      "class Flask:\n"
      "    def async_to_sync(\n"
      "        self, func\n"
      "    ):\n"
      "        return func\n"
      "\n"
      "    def handle_http_exception(\n"
      "        self, ctx, e\n"
      "    ):\n"
      "        return e\n"
      "\n"
      "    def dispatch(self, ctx, e):\n"
      "        self.handle_http_exception(ctx, e)\n"
      "        return self.async_to_sync(self.dispatch)\n";
  const char* searcher_rs =
      "pub struct Core { pos: usize }\n"
      "impl Core {\n"
      "    pub(crate) fn set_pos(&mut self, pos: usize) {\n"
      "        self.pos = pos;\n"
      "    }\n"
      "    fn sink_break_context(\n"
      "        &mut self,\n"
      "        upto: usize,\n"
      "    ) -> bool {\n"
      "        self.set_pos(upto);\n"
      "        true\n"
      "    }\n"
      "    pub(super) fn detect_binary(&mut self) -> bool {\n"
      "        self.sink_break_context(0)\n"
      "    }\n"
      "    pub(in crate::searcher) fn run(&mut self) {\n"
      "        self.detect_binary();\n"
      "    }\n"
      "}\n";
  const char* server_go =
      "package grpc\n"
      "\n"
      "func StaticStreamWindowSize(s int32) int32 { return s }\n";
  const char* decode_go =
      "// Package yaml decodes YAML.\n"
      "package yaml\n"
      "\n"
      "func Unmarshal(in []byte) error { return nil }\n";
  const char* dial_go =
      "package client\n"
      "\n"
      "func Dial() {\n"
      "\tgrpc.StaticStreamWindowSize(1)\n"
      "\tyaml.Unmarshal(nil)\n"
      "\tother.Unmarshal(nil)\n"
      "}\n";
  ScratchDir dir;
  ASSERT_TRUE(
      fixture::write_shard(dir.sub("shards"), {{"r", "src/flask/app.py", app_py},
                                               {"r", "crates/searcher/src/core.rs", searcher_rs},
                                               {"r", "grpc/server.go", server_go},
                                               {"r", "gopkg.in/yaml.v3/decode.go", decode_go},
                                               {"r", "client/dial.go", dial_go}})
          .ok());
  auto engine = Engine::open(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  struct Case {
    std::string_view name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"async_to_sync", {"r:src/flask/app.py:14 1.0"}},
      {"handle_http_exception", {"r:src/flask/app.py:13 1.0"}},
      {"set_pos", {"r:crates/searcher/src/core.rs:10 1.0"}},
      {"sink_break_context", {"r:crates/searcher/src/core.rs:14 1.0"}},
      {"detect_binary", {"r:crates/searcher/src/core.rs:17 1.0"}},
      {"StaticStreamWindowSize", {"r:client/dial.go:4 1.0"}},
      // yaml passes by the package clause; other.Unmarshal stays rejected.
      {"Unmarshal", {"r:client/dial.go:5 1.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(brief(who_calls(**engine, c.name, 50)), c.want);
  }
}

// Calls qualified by a package that re-exports the definition are found, and calls in a language
// the name is not defined in are not: a Go `jsonify(` is some other function.
TEST(LookupCallersTest, PackageQualifiedCallsInTheDefinitionsLanguage) {
  const char* json_init_py =
      "def jsonify(*args, **kwargs):\n"
      "    return args\n";
  const char* flask_init_py = "from .json import jsonify as jsonify\n";
  const char* views_py =
      "import flask\n"
      "from flask import json\n"
      "\n"
      "def index():\n"
      "    a = flask.jsonify(1)\n"
      "    b = json.jsonify(2)\n"
      "    c = jsonify(3)\n"
      "    d = other.jsonify(4)\n"
      "    return a, b, c, d\n";
  const char* handler_go =
      "package handler\n"
      "\n"
      "func Serve() {\n"
      "\tjsonify(w)\n"
      "}\n";
  const char* page_js = "export function page() { return jsonify(1); }\n";
  ScratchDir dir;
  ASSERT_TRUE(
      fixture::write_shard(dir.sub("shards"), {{"r", "src/flask/json/__init__.py", json_init_py},
                                               {"r", "src/flask/__init__.py", flask_init_py},
                                               {"r", "tests/views.py", views_py},
                                               {"r", "go/handler.go", handler_go},
                                               {"r", "web/page.js", page_js}})
          .ok());
  auto engine = Engine::open(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  EXPECT_EQ(brief(who_calls(**engine, "jsonify", 50)),
            (std::vector<std::string>{"r:tests/views.py:5 1.0", "r:tests/views.py:6 1.0",
                                      "r:tests/views.py:7 1.0"}));
}

// Enough documents hold the name for the fallback to read them on the pool: every one is read,
// and the answer is in score, repository, path, line order whatever order they were read in.
TEST(LookupFallbackTest, ManyDocumentsAnswerInOrder) {
  ScratchDir dir;
  std::vector<SourceDoc> docs;
  for (int i = 0; i < 40; ++i) {
    char path[32], text[96];
    std::snprintf(path, sizeof path, "m/f%02d.py", i);
    std::snprintf(text, sizeof text, "def helper_%d():\n    pass\n\nhelper_%d()\n", i,
                  (i + 1) % 40);
    docs.push_back({"r", path, text});
  }
  ASSERT_TRUE(fixture::write_shard(dir.sub("shards"), docs).ok());
  auto engine = Engine::open(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  std::vector<std::string> all, ones;
  for (int i = 0; i < 40; ++i) {
    char row[48];
    std::snprintf(row, sizeof row, "r:m/f%02d.py:1 1.0", i);
    all.push_back(row);
    if (i == 1 || (i >= 10 && i <= 19)) ones.push_back(row);
  }
  EXPECT_EQ(brief(find_symbol(**engine, "elper_", 400)), all);
  EXPECT_EQ(brief(find_symbol(**engine, "elper_1", 400)), ones);
  all.resize(7);
  EXPECT_EQ(brief(find_symbol(**engine, "elper_", 7)), all);
}

// A newer shard replaces a document: definitions and calls of the older copy disappear, those of
// the newer one count.
TEST(LookupShadowTest, NewerShardWins) {
  ScratchDir dir;
  std::string shards = dir.sub("shards");
  ASSERT_TRUE(fixture::write_shard(shards,
                                   {{"r", "a.py", "def old_name():\n    pass\nold_name()\n"},
                                    {"r", "b.py", "def keep():\n    old_name()\n"}},
                                   1000)
                  .ok());
  ASSERT_TRUE(
      fixture::write_shard(shards, {{"r", "a.py", "\ndef new_name():\n    pass\n"}}, 2000).ok());
  auto engine = Engine::open(dir.path());
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(brief(find_symbol(**engine, "new_name", 50)),
            (std::vector<std::string>{"r:a.py:2 10.0"}));
  // old_name is no longer defined anywhere: its remaining call in b.py passes an open shape,
  // and the fallback finds no identifier with a definition.
  EXPECT_EQ(brief(find_symbol(**engine, "old_name", 50)), std::vector<std::string>{});
  // The fallback reads the newer copy only: new_name holds "ew_na", old_name's definition is gone.
  EXPECT_EQ(brief(find_symbol(**engine, "ew_na", 50)), (std::vector<std::string>{"r:a.py:2 1.0"}));
  EXPECT_EQ(brief(find_symbol(**engine, "ld_na", 50)), std::vector<std::string>{});
  EXPECT_EQ(brief(who_calls(**engine, "old_name", 50)), (std::vector<std::string>{"r:b.py:2 1.0"}));
}

}  // namespace
}  // namespace korvane::query

namespace korvane::query {
namespace {

// A document in an overlay layer replaces the base document of the same (repository, path).
TEST(LookupOverlayTest, LayerReplacesBase) {
  ScratchDir dir;
  ASSERT_TRUE(fixture::write_shard(dir.sub("shards"),
                                   {{"r", "a.py", "def base_fn():\n    pass\n"},
                                    {"r", "b.py", "def other():\n    base_fn()\n    layer_fn()\n"}})
                  .ok());
  std::string layer = dir.sub("overlay");
  ASSERT_TRUE(
      fixture::write_shard(layer, {{"r", "a.py", "\n\ndef layer_fn():\n    pass\n"}}, 500).ok());
  auto engine = Engine::open_layered(dir.path(), {layer}, index::Visibility{});
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  EXPECT_EQ(brief(find_symbol(**engine, "layer_fn", 50)),
            (std::vector<std::string>{"r:a.py:3 10.0"}));
  EXPECT_EQ(brief(find_symbol(**engine, "base_fn", 50)), std::vector<std::string>{});
  // layer_fn is defined as a free function of module a: the plain call in b.py passes.
  EXPECT_EQ(brief(who_calls(**engine, "layer_fn", 50)), (std::vector<std::string>{"r:b.py:3 1.0"}));
}

}  // namespace
}  // namespace korvane::query
