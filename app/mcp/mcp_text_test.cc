/*
 * Unit tests of the text renderers, comparing whole answers or searching them for key substrings.
 * The builders hit, item and site fill only the fields the renderers read and use fixed default
 * snippets, so expected rows end in ": s" or "x()". Table-driven cases use SCOPED_TRACE so a
 * failure names its case.
 */
#include "app/mcp/mcp_text.h"

#include <gtest/gtest.h>

namespace korvane::mcp_text {
namespace {

// The default snippet "s" is why many expected rows read ": s".
SearchHit hit(std::string repo, std::string path, uint32_t line, std::string snippet = "s") {
  SearchHit h;
  h.repo = std::move(repo);
  h.path = std::move(path);
  h.line = line;
  h.snippet = std::move(snippet);
  return h;
}

TEST(McpTextTest, SnippetCapped) {
  struct Case {
    std::string_view name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // The same marker bytes as kEllipsis in the renderer.
  const std::string e = "\xE2\x80\xA6";
  // "exact limit" keeps all 200 bytes with no marker. "cut before a multibyte char" has 199 ASCII
  // bytes before a two-byte character, so the cut at byte 200 lands mid-character and backs up to
  // 199.
  const Case cases[] = {
      {"blanks only", " \n\t \n ", 200, ""},
      {"first line, runs folded", "  one\ttwo   three\nsecond", 200, "one two three"},
      {"crlf", "a b\r\nc", 200, "a b"},
      {"cut ascii", std::string(300, 'x'), 200, std::string(200, 'x') + e},
      {"exact limit", std::string(200, 'x'), 200, std::string(200, 'x')},
      {"cut before a multibyte char", std::string(199, 'x') + "\xC3\xA9z", 200,
       std::string(199, 'x') + e},
      {"unicode space",
       "a\xE2\x80\x83"
       "b",
       200, "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snippet_capped(c.text, c.limit), c.want);
  }
}

TEST(McpTextTest, HumanBytes) {
  // 1536 and 2560 both print "2 KB" because whole-KB formatting rounds 1.5 and 2.5. 1048575 is
  // below the MB threshold yet rounds to "1024 KB".
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1 KB"},
      {1536, "2 KB"},      {2560, "2 KB"},         {1048575, "1024 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(human_bytes(n), want) << n;
}

TEST(McpTextTest, HitsGroupedUngroupedAndEmpty) {
  // An empty list gives only the "no" line, even with truncated set.
  EXPECT_EQ(hits({}, true, true, "hits"), "no hits");
  // Grouped: lines sorted, repeats dropped, the footer counts every hit given.
  std::vector<SearchHit> same = {hit("r", "a.rs", 30, "x"), hit("r", "a.rs", 10, "y"),
                                 hit("r", "a.rs", 30, "z")};
  EXPECT_EQ(hits(same, true, false, "hits"), "r:a.rs\n  10: y\n  30: x\n-- 3 hits in 1 file");
  // Ungrouped A, B, A: three headers, three files.
  std::vector<SearchHit> abA = {hit("r", "A", 1), hit("r", "B", 2), hit("r", "A", 3)};
  EXPECT_EQ(hits(abA, false, true, "matches"),
            "r:A\n  1: s\nr:B\n  2: s\nr:A\n  3: s\n-- 3 matches in 3 files (truncated; raise "
            "limit or narrow the query)");
  // End lines: only one greater than the line is shown.
  std::vector<SearchHit> two = {hit("core", "src/lib.rs", 12, "a"),
                                hit("core", "src/lib.rs", 40, "b")};
  auto ends = [](const SearchHit& h) -> std::optional<uint32_t> {
    if (h.line == 40) return 48;
    return 12;
  };
  EXPECT_EQ(hits_with_ends(two, true, false, "hits", ends),
            "core:src/lib.rs\n  12: a\n  40-48: b\n-- 2 hits in 1 file");
  // hybrid_hits is ungrouped and has no end callback. Both hits share a file, so one header is
  // written and both rows print plain line numbers.
  EXPECT_EQ(hybrid_hits(two), "core:src/lib.rs\n  12: a\n  40: b\n-- 2 hits in 1 file");
}

TEST(McpTextTest, Span) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "l" + std::to_string(8 + i) + "\n";
  // Numbered lines: 8 (first), 10 and 15 (multiples of five), and 17 (last). The rest show only a
  // tab.
  EXPECT_EQ(span("r", "a", 8, 17, ten),
            "r:a L8-17\n8\tl8\n\tl9\n10\tl10\n\tl11\n\tl12\n\tl13\n\tl14\n15\tl15\n\tl16\n17\tl17");
  EXPECT_EQ(span("r", "a", 5, 5, "only\n"), "r:a L5-5\n5\tonly");
  // End below start prints only the header.
  EXPECT_EQ(span("r", "a", 9, 8, ""), "r:a L9-8");
  // The second line feed leaves an empty last line that still gets its number.
  EXPECT_EQ(span("r", "a", 1, 2, "x\n\n"), "r:a L1-2\n1\tx\n2\t");
}

symbols::OutlineItem item(std::string name, std::string container, uint32_t line, uint32_t end,
                          SymbolKind kind) {
  symbols::OutlineItem i;
  i.name = std::move(name);
  i.container = std::move(container);
  i.line = line;
  i.end_line = end;
  i.kind = kind;
  return i;
}

TEST(McpTextTest, OutlineFoldsTestContainers) {
  // Without items, only the header with "0 definitions" is written, and it has no trailing line
  // feed.
  EXPECT_EQ(outline("r", "a.rs", {}), "r:a.rs  0 definitions");
  std::vector<symbols::OutlineItem> items = {
      item("tests", "", 50, 90, SymbolKind::kMod), item("a", "tests", 52, 53, SymbolKind::kFn),
      item("b", "tests", 60, 61, SymbolKind::kFn), item("c", "tests", 70, 71, SymbolKind::kFn),
      item("d", "tests", 80, 81, SymbolKind::kFn)};
  EXPECT_EQ(outline("r", "a.rs", items),
            "r:a.rs  5 definitions\n50-90 mod tests: a 52, b 60, c 70, d 80");
  std::vector<symbols::OutlineItem> few = {item("tests", "", 50, 90, SymbolKind::kMod),
                                           item("a", "tests", 52, 53, SymbolKind::kFn),
                                           item("b", "tests", 60, 61, SymbolKind::kFn)};
  // Two members are below the threshold of three, so each keeps its own indented row.
  EXPECT_EQ(outline("r", "a.rs", few),
            "r:a.rs  3 definitions\n50-90 mod tests\n  52-53 fn a\n  60-61 fn b");
  // Test, Tests: not folded; TestParser: folded; 35 members: 30 listed.
  std::vector<symbols::OutlineItem> many = {item("TestParser", "", 1, 100, SymbolKind::kClass)};
  for (uint32_t k = 0; k < 35; ++k) {
    many.push_back(item("m" + std::to_string(k), "TestParser", 2 + k, 2 + k, SymbolKind::kMethod));
  }
  std::string text = outline("r", "t.py", many);
  EXPECT_NE(text.find("1-100 class TestParser: m0 2, m1 3"), std::string::npos);
  EXPECT_NE(text.find("m29 31, +5 more"), std::string::npos);
  EXPECT_EQ(text.find("m30"), std::string::npos);
  std::vector<symbols::OutlineItem> plain = {
      item("Test", "", 1, 9, SymbolKind::kClass), item("a", "Test", 2, 2, SymbolKind::kMethod),
      item("b", "Test", 3, 3, SymbolKind::kMethod), item("c", "Test", 4, 4, SymbolKind::kMethod)};
  // "Test" is exactly four bytes, not longer, so the class is not treated as a test container.
  EXPECT_EQ(
      outline("r", "t.py", plain),
      "r:t.py  4 definitions\n1-9 class Test\n  2-2 method a\n  3-3 method b\n  4-4 method c");
}

TEST(McpTextTest, Files) {
  EXPECT_EQ(files({}, false), "no files match");
  // README.md has no slash, so it starts a new line under the empty folder "r:".
  EXPECT_EQ(files({{"r", "src/a.rs"}, {"r", "src/b.rs"}, {"r", "README.md"}}, false),
            "r:src/ a.rs b.rs\nr: README.md\n-- 3 files");
  EXPECT_EQ(files({{"r", "my notes.txt"}}, true),
            "r: \"my notes.txt\"\n-- 1 file (truncated; raise limit or narrow the pattern)");
}

TEST(McpTextTest, CallSites) {
  EXPECT_EQ(call_sites({}, true), "no call sites");
  std::vector<SearchHit> nine;
  for (uint32_t l = 1; l <= 9; ++l) nine.push_back(hit("r", "a.rs", l * 10, "c"));
  EXPECT_EQ(call_sites(nine, false),
            "r:a.rs\n  10: c\n  20: c\n  30: c\n  40: c\n  50: c\n  60: c\n  \xE2\x80\xA6 +3 more "
            "at 70 80 90\n-- 9 call sites in 1 file");
  std::vector<SearchHit> mixed = {hit("r", "A", 5), hit("r", "B", 1), hit("r", "A", 5)};
  EXPECT_EQ(call_sites(mixed, true),
            "r:A\n  5: s\nr:B\n  1: s\n-- 3 call sites in 2 files (truncated; raise limit or "
            "narrow the query)");
}

// The snippet is fixed at "x()", which ends every expected site row.
query::ImpactSite site(std::string repo, std::string path, uint32_t line, uint32_t depth,
                       std::string symbol, std::string caller = "") {
  query::ImpactSite s;
  s.repo = std::move(repo);
  s.path = std::move(path);
  s.line = line;
  s.depth = depth;
  s.symbol = std::move(symbol);
  s.caller = std::move(caller);
  s.snippet = "x()";
  return s;
}

TEST(McpTextTest, NamesWithControlCharactersAreEscaped) {
  // A file named so that, printed raw, it would add a forged row to the answer.
  const std::string bad = "x.rs\nr:etc/passwd\r\x1b[2K";
  // The expected text has each control character of `bad` written as a backslash escape, as
  // produced by app::printable_name.
  const std::string shown = "x.rs\\nr:etc/passwd\\r\\x1B[2K";
  query::ImpactReport report;
  report.roots = {"f"};
  report.sites = {site("r", bad, 3, 1, "f", "main")};
  report.importers = {hit("r", bad, 1)};
  std::vector<query::ChangedSymbol> changed(1);
  changed[0].path = bad;
  changed[0].name = "f";
  changed[0].lines = {2};
  struct Case {
    std::string_view name;
    std::string got;
    std::string want;
  };
  // In the impact case, the single root "f" matches the site's symbol, so the direct row omits it
  // and reads "d1 3: in main(): x()".
  const Case cases[] = {
      {"grouped hits", hits({hit("r", bad, 4)}, true, false, "matches"),
       "r:" + shown + "\n  4: s\n-- 1 matches in 1 file"},
      {"ungrouped hits", hits({hit("r", bad, 4)}, false, false, "matches"),
       "r:" + shown + "\n  4: s\n-- 1 matches in 1 file"},
      {"span", span("r", bad, 1, 1, "a\n"), "r:" + shown + " L1-1\n1\ta"},
      {"outline", outline("r", bad, {}), "r:" + shown + "  0 definitions"},
      {"files", files({{"r", "d\n/x.rs\nforged"}, {"r", "e/my\tnotes .txt"}}, false),
       "r:d\\n/ x.rs\\nforged\nr:e/ \"my\\tnotes .txt\"\n-- 2 files"},
      {"call sites", call_sites({hit("r", bad, 2)}, false),
       "r:" + shown + "\n  2: s\n-- 1 call sites in 1 file"},
      {"impact", impact(&changed, report, std::string("r")),
       "changed definitions (1):\n  " + shown +
           " fn f lines 2\nroots: f\ncall sites: 1 direct in 1 file, 0 transitive in 0 files\n"
           "direct callers:\nr:" +
           shown +
           "\n  d1 3: in main(): x()\n"
           "importers (1):\n  r:" +
           shown + ":1 s\n-- complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  std::string summary;
  const query::ImpactSite s = site("r\n", bad, 1, 1, "f");
  // per_repo_summary escapes the repository name as well as the file name.
  per_repo_summary(summary, {&s});
  EXPECT_EQ(summary, "  r\\n: 1 site in 1 file: " + shown + "\n");
}

TEST(McpTextTest, ImpactSections) {
  query::ImpactReport empty;
  empty.roots = {"parse"};
  // Without a changed list and without sites, the answer holds only the roots, the zero counts and
  // "-- complete".
  EXPECT_EQ(impact(nullptr, empty, std::nullopt),
            "roots: parse\ncall sites: 0 direct in 0 files, 0 transitive in 0 files\n-- complete");
  std::vector<query::ChangedSymbol> none;
  // A non-null but empty changed list still writes its heading, at the very start of the text.
  EXPECT_EQ(impact(&none, empty, std::nullopt).rfind("changed definitions (0):\n", 0), 0u);

  query::ImpactReport r;
  r.roots = {"parse"};
  // Depth 1 is direct and depth 2 is transitive. The transitive row always shows its symbol,
  // "main".
  r.sites = {site("r", "a.rs", 3, 1, "parse", "main"), site("r", "a.rs", 9, 2, "main", "run")};
  r.truncated = true;
  EXPECT_EQ(impact(nullptr, r, std::string("r")),
            "roots: parse\ncall sites: 1 direct in 1 file, 1 transitive in 1 file\n"
            "direct callers:\nr:a.rs\n  d1 3: in main(): x()\n"
            "transitive callers (dN = hops from a root):\nr:a.rs\n  d2 9: main in run(): x()\n"
            "-- truncated: a fan-out cap was hit (raise max_sites, lower depth, or pick a less "
            "common name)");
}

TEST(McpTextTest, ImpactFoldsDefinitionsAndDirectSites) {
  query::ImpactReport r;
  r.roots = {"f", "g"};
  // 25 definitions: 3 in core, 12 in web and 10 in api. With focus core, only core's three are
  // listed, and the other 22 are counted per repository.
  for (int i = 0; i < 25; ++i) {
    r.definitions.push_back(
        hit(i < 3 ? "core" : (i < 15 ? "web" : "api"), "d.rs", uint32_t(i + 1)));
  }
  std::string text = impact(nullptr, r, std::string("core"));
  EXPECT_NE(text.find("definitions (25):\n  core:d.rs:1 s\n  core:d.rs:2 s\n  core:d.rs:3 s\n  "
                      "\xE2\x80\xA6 22 more (pass repo: to list them): web 12, api 10\n"),
            std::string::npos);
  // 31 direct sites, none in the focus: per-repository summary.
  r.definitions.clear();
  // Odd indices go to web and even ones to api, giving api 16 and web 15. More than 30 direct
  // sites, with a focus that has none of them, trigger the per-repository fold.
  for (int i = 0; i < 31; ++i) {
    r.sites.push_back(
        site(i % 2 ? "web" : "api", "f" + std::to_string(i % 5) + ".rs", uint32_t(i + 1), 1, "f"));
  }
  text = impact(nullptr, r, std::string("core"));
  EXPECT_NE(text.find("direct callers: none in core\ndirect callers elsewhere (collapsed; pass "
                      "repo: to expand):\n  api: 16 site"),
            std::string::npos);
  // Without a focus: eleven files of six sites; the eleventh is only named.
  r.sites.clear();
  // 66 direct sites without a focus are listed under the 60-row budget, which ten files of six
  // rows fill.
  for (int f = 0; f < 11; ++f) {
    for (int k = 0; k < 6; ++k) {
      r.sites.push_back(site("r", "f" + std::to_string(10 + f) + ".rs", uint32_t(k + 1), 1, "f"));
    }
  }
  text = impact(nullptr, r, std::nullopt);
  EXPECT_NE(text.find("  \xE2\x80\xA6 1 more file: r:f20.rs (6)\n"), std::string::npos);
  EXPECT_NE(text.find("  d1 1: f x()\n"), std::string::npos);  // two roots: the name is shown
}

TEST(McpTextTest, ImpactCollapsesTransitiveSitesBySymbol) {
  query::ImpactReport r;
  r.roots = {"root"};
  // The symbol "via" has seven depth-2 sites over v0 to v4, with v0 and v1 twice. The 34
  // single-site symbols bring the total to 41 transitive sites, above the listing limit of 40.
  for (int i = 0; i < 7; ++i) {
    r.sites.push_back(site("r", "v" + std::to_string(i % 5) + ".rs", uint32_t(i + 1), 2, "via"));
  }
  for (int i = 0; i < 34; ++i) {
    r.sites.push_back(site("r", "s" + std::to_string(i % 3) + ".rs", uint32_t(i + 1), 3,
                           "one" + std::to_string(i)));
  }
  std::string text = impact(nullptr, r, std::nullopt);
  EXPECT_NE(text.find("transitive callers, collapsed by the symbol they reach a root through"),
            std::string::npos);
  EXPECT_NE(text.find("  via via(): 7 sites in 5 files: r:v0.rs (d2, 2), r:v1.rs (d2, 2), "
                      "r:v2.rs (d2, 1), r:v3.rs (d2, 1), +1 more\n"),
            std::string::npos);
  // The single-site symbols in s0.rs are those whose index is divisible by three, listed in
  // first-seen order.
  EXPECT_NE(text.find("  via one site each (34):\n    r:s0.rs: one0, one3"), std::string::npos);
}

}  // namespace
}  // namespace korvane::mcp_text
