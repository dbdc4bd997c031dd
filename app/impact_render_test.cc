/*
 * Checks the text and JSON renderings of impact reports against exact expected strings.
 * full_report fills every section, including the truncation flag and an importer whose score is
 * NaN, and both tests use it. The text test also covers an empty report, a diff with no changed
 * symbols, scoped and unscoped changed symbols, and paths holding a line feed, each as a named
 * case.
 */
#include "app/impact_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace korvane::app {
namespace {

query::ImpactReport full_report() {
  query::ImpactReport r;
  r.roots = {"area", "Shape"};
  SearchHit def;
  def.repo = "demo";
  def.path = "shapes.py";
  def.line = 8;
  def.snippet = "def area(self):";
  def.score = 10.0f;
  def.lang = Lang::kPython;
  r.definitions = {def};
  query::ImpactSite a;
  a.repo = "demo";
  a.path = "main.py";
  a.line = 3;
  a.lang = Lang::kPython;
  a.symbol = "area";
  a.caller = "run";
  a.depth = 1;
  a.snippet = "x = s.area()";
  // b starts as a copy of a and changes only line, caller, depth, symbol and snippet. Both sites
  // therefore share repo, path and lang, and the single file entry counts 2 sites with min_depth
  // 1.
  query::ImpactSite b = a;
  b.line = 9;
  b.caller = "";
  b.depth = 2;
  b.symbol = "run";
  b.snippet = "run()";
  r.sites = {a, b};
  // The fields are braced in the order repo, path, sites, min_depth, as the expected "sites=2
  // min_depth=1" shows.
  r.files = {{"demo", "main.py", 2, 1}};
  SearchHit imp = def;
  imp.path = "main.py";
  imp.line = 1;
  imp.snippet = "from shapes import Shape";
  // A NaN score, which the JSON dump below expects as null, while the definition's 10.0f comes out
  // as 10.0.
  imp.score = std::nanf("");
  r.importers = {imp};
  // Setting truncated makes the full text case include the cap note line.
  r.truncated = true;
  r.took_ms = 12;
  return r;
}

TEST(FormatImpact, Layouts) {
  std::vector<query::ChangedSymbol> changed = {
      {"shapes.py", "area", SymbolKind::kMethod, "Shape", {3, 9, 12}, "def area(self):"},
      {"util.py", "helper", SymbolKind::kFn, "", {1}, "def helper():"},
  };
  // An empty vector passed by address stands for a diff with no changed symbols. Unlike a null
  // pointer, it still produces the "changed definitions (0):" header.
  std::vector<query::ChangedSymbol> none;
  // A path holding a line feed, which every expected line below shows escaped as a backslash and
  // n. bad_report uses the same path in its definition, site and file entry.
  std::vector<query::ChangedSymbol> bad_changed = {
      {"a\nb.py", "f", SymbolKind::kFn, "", {1}, "def f():"}};
  auto bad_report = [] {
    query::ImpactReport r;
    r.roots = {"f"};
    SearchHit def;
    def.repo = "demo";
    def.path = "a\nb.py";
    def.line = 1;
    def.snippet = "def f():";
    r.definitions = {def};
    query::ImpactSite s;
    s.repo = "demo";
    s.path = "a\nb.py";
    s.line = 2;
    s.symbol = "f";
    s.depth = 1;
    s.snippet = "f()";
    r.sites = {s};
    r.files = {{"demo", "a\nb.py", 1, 1}};
    return r;
  };
  // A default report with only took_ms set, so only the always-written headers and the time line
  // remain.
  query::ImpactReport empty;
  empty.took_ms = 3;
  struct Case {
    std::string_view name;
    const std::vector<query::ChangedSymbol>* changed;
    query::ImpactReport report;
    std::string want;
  };
  const Case cases[] = {
      {"a symbol report with everything", nullptr, full_report(),
       "roots: area, Shape\n"
       "definitions (1):\n"
       "  demo:shapes.py:8  def area(self):\n"
       "call sites (2):\n"
       "  d1  demo:main.py:3  area  in run()  | x = s.area()\n"
       "  d2  demo:main.py:9  run  in <top-level>  | run()\n"
       "files (1):\n"
       "  demo:main.py  sites=2 min_depth=1\n"
       "importers (1):\n"
       "  demo:main.py:1  from shapes import Shape\n"
       "(truncated: a fan-out cap was hit; raise --max-sites/--max-fanout or lower --depth)\n"
       "took 12 ms\n"},
      {"an empty symbol report", nullptr, empty,
       "roots: \ncall sites (0):\nfiles (0):\ntook 3 ms\n"},
      {"a diff report without changed definitions", &none, empty,
       "changed definitions (0):\nroots: \ncall sites (0):\nfiles (0):\ntook 3 ms\n"},
      {"changed definitions with and without scope", &changed, empty,
       "changed definitions (2):\n"
       "  shapes.py  method area  [Shape]  lines 3,9,12\n"
       "  util.py  fn helper  lines 1\n"
       "roots: \ncall sites (0):\nfiles (0):\ntook 3 ms\n"},
      {"control characters of file names escaped", &bad_changed, bad_report(),
       "changed definitions (1):\n"
       "  a\\nb.py  fn f  lines 1\n"
       "roots: f\n"
       "definitions (1):\n"
       "  demo:a\\nb.py:1  def f():\n"
       "call sites (1):\n"
       "  d1  demo:a\\nb.py:2  f  in <top-level>  | f()\n"
       "files (1):\n"
       "  demo:a\\nb.py  sites=1 min_depth=1\n"
       "took 0 ms\n"},
  };
  // SCOPED_TRACE labels each failure with its case name, since every case runs through this one
  // loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_impact(c.changed, c.report), c.want);
  }
}

TEST(ImpactToJson, KeysAndValues) {
  query::ImpactReport r = full_report();
  Json sym = impact_to_json(nullptr, r);
  // A null changed pointer leaves the key out entirely; the check further down shows that an empty
  // vector gives an empty array instead.
  EXPECT_FALSE(sym.contains("changed"));
  // Keys are sorted at every level. The hit objects come from hits_to_json and carry col, lang and
  // score beside the fields full_report set.
  EXPECT_EQ(
      dump_json(sym),
      R"j({"definitions":[{"col":0,"lang":"Python","line":8,"path":"shapes.py","repo":"demo",)j"
      R"j("score":10.0,"snippet":"def area(self):"}],)j"
      R"j("files":[{"min_depth":1,"path":"main.py","repo":"demo","sites":2}],)j"
      R"j("importers":[{"col":0,"lang":"Python","line":1,"path":"main.py","repo":"demo",)j"
      R"j("score":null,"snippet":"from shapes import Shape"}],)j"
      R"j("roots":["area","Shape"],)j"
      R"j("sites":[{"caller":"run","depth":1,"lang":"Python","line":3,"path":"main.py",)j"
      R"j("repo":"demo","snippet":"x = s.area()","symbol":"area"},)j"
      R"j({"caller":"","depth":2,"lang":"Python","line":9,"path":"main.py","repo":"demo",)j"
      R"j("snippet":"run()","symbol":"run"}],"took_ms":12,"truncated":true})j");

  std::vector<query::ChangedSymbol> none;
  EXPECT_EQ(impact_to_json(&none, query::ImpactReport{}).at("changed"), Json::array());
  std::vector<query::ChangedSymbol> changed = {
      {"shapes.py", "area", SymbolKind::kMethod, "Shape", {3, 9}, "def area(self):"}};
  // Only the changed array is dumped here, showing the kind written as "Method" and the lines
  // vector as a JSON array of numbers.
  EXPECT_EQ(dump_json(impact_to_json(&changed, query::ImpactReport{}).at("changed")),
            R"j([{"kind":"Method","lines":[3,9],"name":"area","path":"shapes.py",)j"
            R"j("scope":"Shape","signature":"def area(self):"}])j");
}

}  // namespace
}  // namespace korvane::app
