#include "query/call_walk.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "query/lookup_fixture.h"

namespace korvane::query {
namespace {

using fixture::ScratchDir;
using fixture::SourceDoc;

// A document whose symbols and calls are given by hand, with `lines` lines of text (line i holds
// texts[i - 1] when given, else "x").
SourceDoc graph_doc(std::string repo, std::string path, std::vector<SymbolRec> symbols,
                    std::vector<CallRec> calls, std::vector<std::string> texts = {},
                    uint32_t lines = 0) {
  uint32_t n = std::max<uint32_t>(lines, uint32_t(texts.size()));
  for (const CallRec& c : calls) n = std::max(n, c.line);
  for (const SymbolRec& s : symbols) n = std::max(n, s.line);
  std::string content;
  for (uint32_t i = 1; i <= n; ++i) content += (i <= texts.size() ? texts[i - 1] : "x") + "\n";
  SourceDoc d{std::move(repo), std::move(path), std::move(content)};
  d.symbols = std::move(symbols);
  d.calls = std::move(calls);
  return d;
}

SymbolRec fn(std::string name, uint32_t line, std::string container = "") {
  return SymbolRec{std::move(name), SymbolKind::kFn, line, 0, std::move(container)};
}

// "d{depth} {path}:{line} {symbol}<-{caller}" per site.
std::vector<std::string> brief(const std::vector<ImpactSite>& sites) {
  std::vector<std::string> out;
  for (const ImpactSite& s : sites) {
    out.push_back("d" + std::to_string(s.depth) + " " + s.path + ":" + std::to_string(s.line) +
                  " " + s.symbol + "<-" + s.caller);
  }
  return out;
}

class CallWalkTest : public ::testing::Test {
 protected:
  void open(const std::vector<SourceDoc>& docs) {
    auto written = fixture::write_shard(dir_.sub("shards"), docs);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(*engine);
    visible_ = engine_->shards().visible_ids();
  }

  WalkResult run(std::vector<std::string> roots, ImpactOpts opts,
                 const index::RepoPathSet& excluded = {}, const RootShapes& shapes = {}) {
    return walk(*engine_, roots, opts, visible_, excluded, shapes);
  }

  ScratchDir dir_;
  std::unique_ptr<Engine> engine_;
  index::VisibleIds visible_;
};

// a <- b (in b.rs), b <- c (in c.rs), b <- top level, c <- c (recursion), c <- a (a root).
std::vector<SourceDoc> small_graph() {
  return {
      graph_doc("r", "b.rs", {}, {{"a", "b", 2}, {"a", "", 3}}, {"fn b() {", "  a();", "a();"}),
      graph_doc("r", "c.rs", {}, {{"b", "c", 2}, {"c", "c", 3}, {"c", "a", 4}}),
  };
}

TEST_F(CallWalkTest, LevelsRecursionAndTopLevelCalls) {
  open(small_graph());
  struct Case {
    std::string_view name;
    uint32_t depth;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"depth 0", 0, {}},
      {"depth 1: direct calls only", 1, {"d1 b.rs:2 a<-b", "d1 b.rs:3 a<-"}},
      {"depth 2: the callers' calls", 2, {"d1 b.rs:2 a<-b", "d1 b.rs:3 a<-", "d2 c.rs:2 b<-c"}},
      // c calls itself (listed, not followed again) and is called by the root a (not followed).
      {"depth 3",
       3,
       {"d1 b.rs:2 a<-b", "d1 b.rs:3 a<-", "d2 c.rs:2 b<-c", "d3 c.rs:3 c<-c", "d3 c.rs:4 c<-a"}},
      {"depth 9 ends when nothing is left",
       9,
       {"d1 b.rs:2 a<-b", "d1 b.rs:3 a<-", "d2 c.rs:2 b<-c", "d3 c.rs:3 c<-c", "d3 c.rs:4 c<-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkResult r = run({"a"}, ImpactOpts{c.depth, 500, 200});
    EXPECT_EQ(brief(r.sites), c.want);
    EXPECT_FALSE(r.truncated);
  }
  WalkResult first = run({"a"}, ImpactOpts{1, 500, 200});
  ASSERT_FALSE(first.sites.empty());
  EXPECT_EQ(first.sites[0].repo, "r");
  EXPECT_EQ(first.sites[0].lang, Lang::kRust);
  EXPECT_EQ(first.sites[0].snippet, "a();");
}

TEST_F(CallWalkTest, SiteCapAndExcludedFiles) {
  open(small_graph());
  // The first call is listed; the second one due ends the walk.
  WalkResult one = run({"a"}, ImpactOpts{3, 1, 200});
  EXPECT_EQ(brief(one.sites), (std::vector<std::string>{"d1 b.rs:2 a<-b"}));
  EXPECT_TRUE(one.truncated);
  // A root without call sites never reaches the cap.
  WalkResult none = run({"zzz"}, ImpactOpts{3, 1, 200});
  EXPECT_TRUE(none.sites.empty());
  EXPECT_FALSE(none.truncated);
  // Sites in an excluded file are not listed and do not count, but their callers are followed.
  index::RepoPathSet excluded = {{"r", "b.rs"}};
  WalkResult ex = run({"a"}, ImpactOpts{2, 1, 200}, excluded);
  EXPECT_EQ(brief(ex.sites), (std::vector<std::string>{"d2 c.rs:2 b<-c"}));
  EXPECT_FALSE(ex.truncated);
}

TEST_F(CallWalkTest, FanOutSamplingWithoutShape) {
  std::vector<CallRec> many;
  for (uint32_t i = 1; i <= 1000; ++i) many.push_back({"hot", "f" + std::to_string(i), i});
  std::vector<CallRec> few;
  for (uint32_t i = 1; i <= 199; ++i) few.push_back({"warm", "", i});
  open({graph_doc("r", "many.rs", {}, many), graph_doc("r", "few.rs", {}, few)});

  struct Case {
    std::string_view name;
    std::string root;
    size_t fanout;
    size_t want_sites;
    uint32_t want_step;
    bool want_truncated;
  };
  const Case cases[] = {
      {"1000 sites, fan-out 200: every fifth", "hot", 200, 200, 5, true},
      {"199 sites, fan-out 200: all", "warm", 200, 199, 1, false},
      {"fan-out 0 counts as 1", "hot", 0, 1, 1000, true},
      {"a fan-out too large to multiply", "hot", std::numeric_limits<size_t>::max(), 1000, 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkResult r = run({c.root}, ImpactOpts{1, 100000, c.fanout});
    ASSERT_EQ(r.sites.size(), c.want_sites);
    for (size_t i = 0; i < r.sites.size(); ++i) {
      ASSERT_EQ(r.sites[i].line, 1 + i * c.want_step) << i;
    }
    EXPECT_EQ(r.truncated, c.want_truncated);
  }
}

TEST_F(CallWalkTest, RootShapeFiltersBeforeSampling) {
  // `compute` is a free function of util.rs: `compute()` is plausible, `x.compute()` is not.
  // The first 1000 of 1500 calls are kept before the filter; 300 of those pass.
  std::vector<CallRec> calls;
  std::vector<std::string> texts;
  for (uint32_t i = 1; i <= 1500; ++i) {
    calls.push_back({"compute", "", i});
    texts.push_back(i <= 300 ? "compute();" : "x.compute();");
  }
  open({graph_doc("r", "util.rs", {fn("compute", 1)}, {}, {"pub fn compute() {"}),
        graph_doc("r", "use.rs", {}, calls, texts)});

  WalkResult r = run({"compute"}, ImpactOpts{1, 100000, 200});
  ASSERT_EQ(r.sites.size(), 150u);
  for (size_t i = 0; i < r.sites.size(); ++i) ASSERT_EQ(r.sites[i].line, 1 + 2 * i);
  EXPECT_TRUE(r.truncated);

  // A shape given by the caller replaces the one from the index: a method shape accepts
  // x.compute() too, so the 1000 kept calls all pass and every fifth is followed.
  RootShapes given;
  given["compute"].method = true;
  WalkResult m = run({"compute"}, ImpactOpts{1, 100000, 200}, {}, given);
  ASSERT_EQ(m.sites.size(), 200u);
  EXPECT_EQ(m.sites[199].line, 996u);

  // An open shape (no readable definition) lets every call through, uncut before sampling.
  RootShapes open_shape;
  open_shape["compute"].open = true;
  WalkResult o = run({"compute"}, ImpactOpts{1, 100000, 200}, {}, open_shape);
  ASSERT_EQ(o.sites.size(), 188u);  // step ceil(1500 / 200) = 8
  EXPECT_EQ(o.sites.back().line, 1497u);
}

TEST_F(CallWalkTest, CallersOfLaterLevelsAreNotFiltered) {
  // The root `load` is a free function, so `cfg.load()` in run() is implausible and dropped; the
  // plausible call in main() is followed, and every call of main (a later level, no shape) counts.
  open({graph_doc("r", "load.rs", {fn("load", 1)}, {}, {"pub fn load() {"}),
        graph_doc("r", "app.rs", {}, {{"load", "main", 1}, {"load", "run", 2}, {"main", "boot", 3}},
                  {"load();", "cfg.load();", "x.main();"})});
  WalkResult r = run({"load"}, ImpactOpts{2, 500, 200});
  EXPECT_EQ(brief(r.sites),
            (std::vector<std::string>{"d1 app.rs:1 load<-main", "d2 app.rs:3 main<-boot"}));
  EXPECT_FALSE(r.truncated);
}

// Call sites are followed only in the languages the names are defined in: a root's, those of its
// definitions (C and C++ as one, JavaScript and TypeScript as one); a caller's, the language of
// the file whose call site named it. A root without a readable definition is followed anywhere.
TEST_F(CallWalkTest, CallSitesInAnotherLanguageAreNotFollowed) {
  open({
      graph_doc("r", "store.py", {fn("save", 1), fn("add", 3, "Cart")}, {{"save", "add", 4}},
                {"def save(x):", "", "    def add(self, x):", "        save(x)"}),
      graph_doc("r", "cart.py", {}, {{"add", "checkout", 1}}, {"cart.add(item)"}),
      graph_doc("r", "list.go", {}, {{"save", "Put", 1}, {"add", "Sum", 2}},
                {"\tsave(x)", "\tadd(a, b)"}),
      graph_doc("r", "ops.c", {fn("blend", 1)}, {}, {"int blend(int a) {"}),
      graph_doc("r", "use.cc", {}, {{"blend", "draw", 1}}, {"  blend(1);"}),
      graph_doc("r", "use.rs", {}, {{"blend", "main", 1}}, {"    blend(1);"}),
      graph_doc("r", "lib.ts", {fn("mix", 1)}, {}, {"export function mix(a) {"}),
      graph_doc("r", "app.js", {}, {{"mix", "render", 1}}, {"  mix(1);"}),
      graph_doc("r", "app.py", {}, {{"mix", "main", 1}, {"lost", "f", 2}}, {"mix(1)", "lost(1)"}),
      graph_doc("r", "lost.go", {}, {{"lost", "g", 1}}, {"\tlost(1)"}),
  });
  struct Case {
    std::string_view name;
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"python root and its python caller",
       "save",
       {"d1 store.py:4 save<-add", "d2 cart.py:1 add<-checkout"}},
      {"c root called from c++, not from rust", "blend", {"d1 use.cc:1 blend<-draw"}},
      {"typescript root called from javascript, not from python",
       "mix",
       {"d1 app.js:1 mix<-render"}},
      {"no definition: every language", "lost", {"d1 app.py:2 lost<-f", "d1 lost.go:1 lost<-g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkResult r = run({c.root}, ImpactOpts{2, 500, 200});
    EXPECT_EQ(brief(r.sites), c.want);
    EXPECT_FALSE(r.truncated);
  }
}

// Calls in another language take no place among the calls a root keeps before its plausibility
// filter: with a fan-out of 1 (5 calls kept), six Go calls ahead of the one Python call do not
// hide it.
TEST_F(CallWalkTest, OtherLanguagesDoNotFillThePreFilterCap) {
  std::vector<CallRec> go_calls;
  std::vector<std::string> go_texts;
  for (uint32_t i = 1; i <= 6; ++i) {
    go_calls.push_back({"save", "Put", i});
    go_texts.push_back("\tsave(x)");
  }
  open({graph_doc("r", "a.go", {}, go_calls, go_texts),
        graph_doc("r", "store.py", {fn("save", 1)}, {{"save", "", 2}},
                  {"def save(x):", "save(1)"})});
  WalkResult r = run({"save"}, ImpactOpts{1, 500, 1});
  EXPECT_EQ(brief(r.sites), std::vector<std::string>{"d1 store.py:2 save<-"});
}

TEST_F(CallWalkTest, DocCacheRemembersFailures) {
  open(small_graph());
  DocCache cache(engine_->shards());
  const DocCache::Doc* d = cache.get(0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->repo, "r");
  EXPECT_EQ(d->meta.path, "b.rs");
  EXPECT_EQ(cache.get(0, 0), d);
  EXPECT_EQ(cache.get(0, 99), nullptr);
  EXPECT_EQ(cache.get(7, 0), nullptr);
}

}  // namespace
}  // namespace korvane::query
