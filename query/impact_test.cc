/*
 * Tests the impact entry points and their helpers. Table tests pin down dedup_names and
 * constructor_alias, and finish_report is checked on hand-built sites. A fixture indexes three
 * small Python files and a Markdown note as repository demo to check symbol, diff and file impact
 * end to end. The diff tests read new file contents through a ContentProvider that serves only
 * widget.py, from widget_on_disk_, so each test edits that string to stand for the new side. A
 * last test builds its own index to show how root shapes merge across changed files.
 */
#include "query/impact.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query/lookup_fixture.h"

namespace korvane::query {
namespace {

using fixture::ScratchDir;
using fixture::SourceDoc;

TEST(DedupNames, TrimsDropsBlanksAndRepeats) {
  struct Case {
    std::string_view name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Trimming covers tabs and newlines, so " run\t" collapses into run. After trimming the
  // comparison is byte-wise, so Run and run both survive.
  const Case cases[] = {
      {"all blank", {"", "  ", "\t\n"}, {}},
      {"run once", {"run", " run\t", "run"}, {"run"}},
      {"first-seen order", {"b", "a", " b", "c", "a"}, {"b", "a", "c"}},
      {"case-sensitive", {"Run", "run"}, {"Run", "run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dedup_names(c.in), c.want);
  }
}

TEST(ConstructorAlias, Table) {
  struct Case {
    std::string_view name;
    SymbolKind kind;
    std::string_view container;
    std::optional<std::string> want;
  };
  // Each alias is the last non-empty "::" piece that differs from the method's name:
  // "geo::Shape::" gives Shape and "Button::constructor" gives Button. "constructor" and "::" give
  // nothing, as do a kFn, an empty container and the name "new".
  const Case cases[] = {
      {"__init__", SymbolKind::kMethod, "Shape", "Shape"},
      {"__init__", SymbolKind::kMethod, "geo::Shape", "Shape"},
      {"__new__", SymbolKind::kMethod, "geo::Shape::", "Shape"},
      {"constructor", SymbolKind::kMethod, "Button", "Button"},
      {"constructor", SymbolKind::kMethod, "Button::constructor", "Button"},
      {"constructor", SymbolKind::kMethod, "constructor", std::nullopt},
      {"__init__", SymbolKind::kFn, "Shape", std::nullopt},
      {"__init__", SymbolKind::kMethod, "", std::nullopt},
      {"new", SymbolKind::kMethod, "Parser", std::nullopt},
      {"__init__", SymbolKind::kMethod, "::", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::string(c.container));
    EXPECT_EQ(constructor_alias(c.name, c.kind, c.container), c.want);
  }
}

// Sets only the fields finish_report and brief read; symbol defaults to s and tells apart sites
// whose sort keys are equal.
ImpactSite site(std::string repo, std::string path, uint32_t line, uint32_t depth,
                std::string symbol = "s") {
  ImpactSite s;
  s.repo = std::move(repo);
  s.path = std::move(path);
  s.line = line;
  s.depth = depth;
  s.symbol = std::move(symbol);
  return s;
}

TEST(FinishReport, OrdersSitesAndSummarisesFiles) {
  // The two b.rs line-3 depth-1 sites share the whole sort key and differ only in symbol, which
  // checks the stable sort.
  std::vector<ImpactSite> sites = {
      site("r", "b.rs", 9, 2), site("r", "a.rs", 5, 1),           site("r", "b.rs", 3, 1, "first"),
      site("q", "z.rs", 1, 2), site("r", "b.rs", 3, 1, "second"), site("r", "c.rs", 1, 2),
      site("r", "c.rs", 2, 2),
  };
  ImpactReport r = finish_report({"x"}, {}, sites, true);
  std::vector<std::string> order;
  for (const ImpactSite& s : r.sites) {
    order.push_back(std::to_string(s.depth) + " " + s.repo + ":" + s.path + ":" +
                    std::to_string(s.line) + " " + s.symbol);
  }
  // Equal sites keep the walk's order.
  EXPECT_EQ(order, (std::vector<std::string>{"1 r:a.rs:5 s", "1 r:b.rs:3 first",
                                             "1 r:b.rs:3 second", "2 q:z.rs:1 s", "2 r:b.rs:9 s",
                                             "2 r:c.rs:1 s", "2 r:c.rs:2 s"}));
  // b.rs has three sites at minimum depth 1 and so precedes a.rs with one; at depth 2, c.rs with
  // two sites precedes z.rs with one even though repository q sorts before r.
  std::vector<FileImpact> want = {
      {"r", "b.rs", 3, 1}, {"r", "a.rs", 1, 1}, {"r", "c.rs", 2, 2}, {"q", "z.rs", 1, 2}};
  EXPECT_EQ(r.files, want);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.took_ms, 0u);
  EXPECT_TRUE(r.importers.empty());
}

const char* kWidgetPy =
    "class Widget:\n"               // 1
    "    def __init__(self, n):\n"  // 2
    "        self.n = n\n"          // 3
    "\n"                            // 4
    "    def size(self):\n"         // 5
    "        return self.n\n"       // 6
    "\n"                            // 7
    "\n"                            // 8
    "def make():\n"                 // 9
    "    return Widget(1)\n";       // 10

const char* kAppPy =
    "from widget import Widget, make\n"  // 1
    "\n"                                 // 2
    "\n"                                 // 3
    "def build():\n"                     // 4
    "    w = Widget(3)\n"                // 5
    "    return w.size()\n"              // 6
    "\n"                                 // 7
    "\n"                                 // 8
    "def main():\n"                      // 9
    "    return build() + make()\n";     // 10

// Imports the module whole, so it imports widget.py and reaches make as widget.make().
const char* kToolsPy =
    "import widget\n"
    "\n"
    "def helper():\n"
    "    return widget.make()\n";

// "d{depth} {repo}:{path}:{line} {symbol} in {caller}" per site.
std::vector<std::string> brief(const std::vector<ImpactSite>& sites) {
  // Renders each site on one line so that a whole ordering is compared in a single EXPECT_EQ.
  std::vector<std::string> out;
  for (const ImpactSite& s : sites) {
    out.push_back("d" + std::to_string(s.depth) + " " + s.repo + ":" + s.path + ":" +
                  std::to_string(s.line) + " " + s.symbol + " in " + s.caller);
  }
  return out;
}
std::vector<std::string> brief(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) {
    out.push_back(h.repo + ":" + h.path + ":" + std::to_string(h.line) + " " + h.snippet);
  }
  return out;
}

class ImpactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // notes.md gives the diff tests a changed file that holds no definitions.
    std::vector<SourceDoc> docs = {
        {"demo", "widget.py", kWidgetPy},
        {"demo", "app.py", kAppPy},
        {"demo", "tools.py", kToolsPy},
        {"demo", "notes.md", "# Notes\n\nSee widget.py.\n"},
    };
    auto written = fixture::write_shard(dir_.sub("shards"), docs);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(*engine);
  }

  // Serves the new side of widget.py from widget_on_disk_ and nothing for any other path.
  ContentProvider provider() {
    return [this](std::string_view path) -> std::optional<std::string> {
      if (path == "widget.py") return widget_on_disk_;
      return std::nullopt;
    };
  }

  ScratchDir dir_;
  std::unique_ptr<Engine> engine_;
  std::string widget_on_disk_ = kWidgetPy;
};

TEST_F(ImpactTest, SymbolsGiveDefinitionsAndCallers) {
  // The first ImpactOpts field is the walk depth, as the depth-0 case shows; the padded and blank
  // names collapse to one root.
  ImpactReport r = impact_symbols(*engine_, {" make", "make", ""}, ImpactOpts{2, 500, 200});
  EXPECT_EQ(r.roots, (std::vector<std::string>{"make"}));
  EXPECT_EQ(brief(r.definitions), (std::vector<std::string>{"demo:widget.py:9 def make():"}));
  // Both callers of make sit at depth 1; make's own definition line is not a site.
  EXPECT_EQ(brief(r.sites), (std::vector<std::string>{"d1 demo:app.py:10 make in main",
                                                      "d1 demo:tools.py:4 make in helper"}));
  EXPECT_EQ(r.files.size(), 2u);
  EXPECT_TRUE(r.importers.empty());
  EXPECT_FALSE(r.truncated);

  // Depth 0 walks nothing but still lists the definitions.
  ImpactReport flat = impact_symbols(*engine_, {"make"}, ImpactOpts{0, 500, 200});
  EXPECT_EQ(flat.definitions.size(), 1u);
  EXPECT_TRUE(flat.sites.empty());
  EXPECT_FALSE(flat.truncated);

  ImpactReport blank = impact_symbols(*engine_, {" ", ""}, ImpactOpts{});
  EXPECT_TRUE(blank.roots.empty());
  EXPECT_TRUE(blank.definitions.empty());
  EXPECT_TRUE(blank.sites.empty());
  EXPECT_TRUE(blank.files.empty());
}

TEST_F(ImpactTest, DiffOfAConstructor) {
  // The body of __init__ changes on disk (line 3 on both sides).
  widget_on_disk_ = std::string(kWidgetPy).replace(std::string(kWidgetPy).find("self.n = n"), 10,
                                                   "self.n = n + 1");
  DiffImpact d = impact_diff(*engine_, "demo",
                             "diff --git a/widget.py b/widget.py\n--- a/widget.py\n"
                             "+++ b/widget.py\n@@ -3 +3 @@\n-        self.n = n\n"
                             "+        self.n = n + 1\n",
                             provider(), ImpactOpts{2, 500, 200});
  ASSERT_EQ(d.changed.size(), 1u);
  EXPECT_EQ(d.changed[0].name, "__init__");
  EXPECT_EQ(d.changed[0].scope, "Widget");
  EXPECT_EQ(d.changed[0].lines, (std::vector<uint32_t>{3}));
  EXPECT_EQ(d.changed[0].signature, "def __init__(self, n):");
  // The class is a root before its constructor.
  EXPECT_EQ(d.report.roots, (std::vector<std::string>{"Widget", "__init__"}));
  // Widget(1) inside widget.py is not listed, but its caller make is followed (before build:
  // widget.py comes first in the call postings, and equal sites keep the walk's order).
  EXPECT_EQ(brief(d.report.sites),
            (std::vector<std::string>{
                "d1 demo:app.py:5 Widget in build", "d2 demo:app.py:10 make in main",
                "d2 demo:app.py:10 build in main", "d2 demo:tools.py:4 make in helper"}));
  // app.py holds three sites, Widget at depth 1 and make and build at depth 2, so its min_depth is
  // 1; tools.py has only make at depth 2.
  EXPECT_EQ(d.report.files,
            (std::vector<FileImpact>{{"demo", "app.py", 3, 1}, {"demo", "tools.py", 1, 2}}));
  // Both other files import widget.py and neither is changed, so both are listed.
  EXPECT_EQ(brief(d.report.importers),
            (std::vector<std::string>{"demo:tools.py:1 import widget",
                                      "demo:app.py:1 from widget import Widget, make"}));
  // Only impact_symbols fills definitions.
  EXPECT_TRUE(d.report.definitions.empty());
}

TEST_F(ImpactTest, ContextLinesOfADiffTouchNoDefinition) {
  // An ordinary `git diff` (three context lines) of one changed line in size(): the context
  // reaches into __init__ above and make below, which did not change.
  widget_on_disk_ = std::string(kWidgetPy).replace(std::string(kWidgetPy).find("return self.n"), 13,
                                                   "return self.n * 2");
  DiffImpact d = impact_diff(*engine_, "demo",
                             "--- a/widget.py\n+++ b/widget.py\n@@ -3,7 +3,7 @@ class Widget:\n"
                             "         self.n = n\n \n     def size(self):\n"
                             "-        return self.n\n+        return self.n * 2\n \n \n"
                             " def make():\n",
                             provider(), ImpactOpts{2, 500, 200});
  ASSERT_EQ(d.changed.size(), 1u);
  EXPECT_EQ(d.changed[0].name, "size");
  EXPECT_EQ(d.changed[0].lines, (std::vector<uint32_t>{6}));
  EXPECT_EQ(d.report.roots, (std::vector<std::string>{"size"}));
}

TEST_F(ImpactTest, DiffOfFilesWithoutOutlines) {
  // A Markdown change has no definitions; an importer that is itself changed is not listed, and
  // one found for two changed files is listed once.
  DiffImpact d = impact_diff(*engine_, "demo",
                             "--- a/notes.md\n+++ b/notes.md\n@@ -3 +3 @@\n-a\n+b\n"
                             "--- a/widget.py\n+++ b/widget.py\n@@ -8 +8 @@\n-\n+\n"
                             "--- a/app.py\n+++ b/app.py\n@@ -2 +2 @@\n-\n+\n"
                             "--- a/x/widget.py\n+++ b/x/widget.py\n@@ -1 +1 @@\n-a\n+b\n",
                             provider(), ImpactOpts{2, 500, 200});
  EXPECT_TRUE(d.changed.empty());
  EXPECT_TRUE(d.report.roots.empty());
  EXPECT_TRUE(d.report.sites.empty());
  // app.py imports widget.py but is itself changed and so is dropped; tools.py appears once.
  EXPECT_EQ(brief(d.report.importers), (std::vector<std::string>{"demo:tools.py:1 import widget"}));
}

TEST_F(ImpactTest, FileImpact) {
  // Depth 1 keeps only direct callers. The alias Widget from the container of __init__ comes
  // before __init__, and only one Widget survives dedup.
  ImpactReport r = impact_file(*engine_, "demo", "widget.py", ImpactOpts{1, 500, 200});
  EXPECT_EQ(r.roots, (std::vector<std::string>{"Widget", "__init__", "size", "make"}));
  EXPECT_EQ(brief(r.sites),
            (std::vector<std::string>{
                "d1 demo:app.py:5 Widget in build", "d1 demo:app.py:6 size in build",
                "d1 demo:app.py:10 make in main", "d1 demo:tools.py:4 make in helper"}));
  EXPECT_EQ(brief(r.importers),
            (std::vector<std::string>{"demo:tools.py:1 import widget",
                                      "demo:app.py:1 from widget import Widget, make"}));

  // A path with no outline yields no roots and no sites rather than a failure.
  ImpactReport missing = impact_file(*engine_, "demo", "nope.py", ImpactOpts{});
  EXPECT_TRUE(missing.roots.empty());
  EXPECT_TRUE(missing.sites.empty());
}

TEST(ImpactDiffShapes, OneRootGathersTheDefinitionsOfEveryChangedFile) {
  // `go` is a free function in p.py and a method in q.py; r.py calls obj.go(), which only a
  // shape that knows the method accepts.
  const std::string p = "def go(x):\n    return x\n";
  const std::string q = "class Q:\n    def go(self):\n        return 1\n";
  ScratchDir dir;
  auto written = fixture::write_shard(
      dir.sub("shards"),
      {{"m", "p.py", p}, {"m", "q.py", q}, {"m", "r.py", "def use(obj):\n    return obj.go()\n"}});
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  auto engine = Engine::open(dir.path());
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  ContentProvider disk = [&](std::string_view path) -> std::optional<std::string> {
    if (path == "p.py") return p;
    if (path == "q.py") return q;
    return std::nullopt;
  };
  const std::string p_diff = "--- a/p.py\n+++ b/p.py\n@@ -2 +2 @@\n-a\n+b\n";
  const std::string q_diff = "--- a/q.py\n+++ b/q.py\n@@ -3 +3 @@\n-a\n+b\n";

  DiffImpact only_p = impact_diff(**engine, "m", p_diff, disk, ImpactOpts{});
  // With only the free function's shape, the method call obj.go() in r.py is not accepted, so no
  // site appears.
  EXPECT_EQ(only_p.report.roots, (std::vector<std::string>{"go"}));
  EXPECT_TRUE(only_p.report.sites.empty());

  DiffImpact both = impact_diff(**engine, "m", p_diff + q_diff, disk, ImpactOpts{});
  EXPECT_EQ(both.changed.size(), 2u);
  // The two changed definitions share one root after dedup, and their merged shape lets the walk
  // accept obj.go().
  EXPECT_EQ(both.report.roots, (std::vector<std::string>{"go"}));
  EXPECT_EQ(brief(both.report.sites), (std::vector<std::string>{"d1 m:r.py:2 go in use"}));
}

}  // namespace
}  // namespace korvane::query
