/*
 * Tests the outline queries in two groups. The first group covers the pure helpers: span_of's line
 * slicing, with its 400-line cap and u32 edge cases; innermost_range choosing the tightest
 * enclosing definition; glob translation; and PathMatcher's glob and fragment matching. The second
 * group uses OutlineEngineTest, which before each test writes a shard of thirteen documents across
 * the repositories "app" and "web" and opens an Engine on it. The outline, outline_cached,
 * definition_range, read_span and list_paths checks then run against those fixed bytes, including
 * lookups that must come back absent because the repository or the path case differs.
 */
#include "query/outlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/lookup_fixture.h"

namespace korvane::query {
namespace {

using fixture::ScratchDir;
using fixture::SourceDoc;
using symbols::OutlineItem;

TEST(SpanOfTest, Table) {
  const std::string three = "one\ntwo\nthree\n";
  std::string long_text;
  // Builds 1000 lines "l1\n" to "l1000\n". Each line names its own number, so the cap checks below
  // can tell which lines came back.
  for (int i = 1; i <= 1000; ++i) long_text += "l" + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::string content;
    uint32_t start, end;
    std::optional<std::string> text;  // not compared when absent
    // When the span starts past the file, this is the start minus one. So "far past the end", with
    // start 100, expects 99, while file_lines reports the real count of 3.
    uint32_t last;
    uint32_t file_lines = 0;  // said only when the span starts past the end
  };
  // An empty file counts as one empty line, so start 2 gives last 1. "a\nb" has two lines, so
  // start 5 gives last 4 and file_lines 2. An end below the start reads as the start line alone.
  const Case cases[] = {
      {"start 0 end 0 is line 1", three, 0, 0, "one\n", 1},
      {"reversed range is the start line", three, 3, 1, "three\n", 3},
      {"past the end stops at the last line", three, 3, 9, "three\n", 3},
      {"start past the end", three, 4, 9, "", 3, 3},
      {"far past the end", three, 100, 200, "", 99, 3},
      {"past the end of a file without a final line feed", "a\nb", 5, 5, "", 4, 2},
      {"past the end of an empty file", "", 2, 2, "", 1, 1},
      {"whole file", three, 1, 3, "one\ntwo\nthree\n", 3},
      {"no final line feed", "a\nb", 1, 5, "a\nb\n", 2},
      {"empty file has one empty line", "", 1, 1, "\n", 1},
      {"a lone line feed is one empty line", "\n", 1, 3, "\n", 1},
      {"blank line inside", "a\n\nb\n", 2, 2, "\n", 2},
      {"CR LF: the carriage return at the end goes", "a\r\nb\rc\r\n", 1, 2, "a\nb\rc\n", 2},
      {"only one carriage return is dropped", "a\r\r\n", 1, 1, "a\r\n", 1},
      {"invalid UTF-8 is replaced", "ok\n\xFF\xFEx\n", 2, 2, "\xEF\xBF\xBD\xEF\xBF\xBDx\n", 2},
      {"400-line cap", long_text, 1, 1000, std::nullopt, 400},
      {"cap counts from start", long_text, 990, 5000, std::nullopt, 1000},
      // The cap must not wrap at the top of the u32 range.
      {"start near 2^32", three, 4294967295u, 4294967295u, "", 4294967294u, 3},
      {"start near 2^32, huge end", three, 4294967000u, 0, "", 4294966999u, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Span s = span_of(c.content, c.start, c.end);
    if (c.text) {
      EXPECT_EQ(s.text, *c.text);
    }
    EXPECT_EQ(s.last_line, c.last);
    EXPECT_EQ(s.file_lines, c.file_lines);
  }
  // With a start of 1 and an end of 1000, the cap keeps 400 lines: exactly 400 line feeds, the
  // last of them "l400".
  Span capped = span_of(long_text, 1, 1000);
  EXPECT_EQ(std::count(capped.text.begin(), capped.text.end(), '\n'), 400);
  EXPECT_EQ(capped.text.substr(capped.text.size() - 5), "l400\n");
  // The cap counts from the start line. From 990, that would allow lines up to 1389, so the end of
  // the file at 1000 stops the span first.
  Span tail = span_of(long_text, 990, 5000);
  EXPECT_EQ(tail.text.substr(0, 5), "l990\n");
}

TEST(InnermostRangeTest, Table) {
  const std::vector<OutlineItem> items = {
      {"Shape", "", 1, 20, SymbolKind::kClass},        {"area", "Shape", 3, 8, SymbolKind::kMethod},
      {"inner", "Shape::area", 5, 6, SymbolKind::kFn}, {"first", "", 30, 32, SymbolKind::kFn},
      {"second", "", 30, 32, SymbolKind::kFn},         {"wide", "", 40, 50, SymbolKind::kFn},
      {"narrow", "", 40, 42, SymbolKind::kFn},
  };
  struct Case {
    uint32_t line;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  };
  const Case cases[] = {
      {1, {{1, 20}}}, {4, {{3, 8}}},    {5, {{5, 6}}},    {8, {{3, 8}}},    {9, {{1, 20}}},
      {25, {}},       {31, {{30, 32}}}, {41, {{40, 42}}}, {45, {{40, 50}}}, {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(innermost_range(items, c.line), c.want);
  }
}

TEST(GlobTest, Translation) {
  struct Case {
    std::string_view glob;
    std::string_view re;
  };
  const Case cases[] = {
      {"*.rs", "(?i)^[^/]*\\.rs$"}, {"**/*.rs", "(?i)^(?:.*/)?[^/]*\\.rs$"},
      {"src/**", "(?i)^src/.*$"},   {"a?c+", "(?i)^a[^/]c\\+$"},
      {"**", "(?i)^.*$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.glob));
    EXPECT_EQ(glob_to_regex(c.glob), c.re);
  }
}

TEST(PathMatcherTest, GlobsAndFragments) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool want;
  };
  // Glob patterns must match the whole path. Patterns such as "Parser", "src/" and "" act as ASCII
  // case-folded fragments found anywhere in the path, and the empty pattern matches everything.
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", false},  // '*' stays in one folder; anchored at the start
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "src/a/b.rs", true},
      {"**/*.rs", "src/a/b.rsx", false},  // anchored at the end
      {"src/**/mod.rs", "src/mod.rs", true},
      {"src/**/mod.rs", "src/a/b/mod.rs", true},
      {"src/**/mod.rs", "lib/src/mod.rs", false},
      {"**", "any/where/at/all.txt", true},
      {"*.RS", "main.rs", true},  // globs ignore case
      {"p?rser.rs", "parser.rs", true},
      {"p?rser.rs", "a/parser.rs", false},
      {"p?rser.rs", "p/rser.rs", false},
      {"*.c+", "x.c+", true},  // '+' and '.' match only themselves
      {"*.c+", "x.cc", false},
      {"a.?", "abc", false},
      {"[ab]*", "[ab]x", true},  // brackets are not glob classes
      {"[ab]*", "ax", false},
      {"caf\xC3\xA9?", "caf\xC3\xA9s", true},
      {"Parser", "src/parser.rs", true},  // a fragment: ASCII case folded
      {"Parser", "lib/PARSER_test.go", true},
      {"Parser", "src/pars.rs", false},
      {"src/", "src/parser.rs", true},
      {"", "anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    EXPECT_EQ(PathMatcher(c.pattern).matches(c.path), c.want);
  }
}

const char* kShapesPy =
    "class Shape:\n"
    "    def area(self):\n"
    "        return 0\n"
    "\n"
    "    def name(self):\n"
    "        return 'shape'\n"
    "\n"
    "def make():\n"
    "    return Shape()\n";

// These bytes are stored both as README.MD and as notes.txt, each marked Lang::kText, so only the
// file name can decide whether the headings are outlined.
const char* kGuideMd =
    "# Guide\n"
    "\n"
    "Intro.\n"
    "\n"
    "## Install\n"
    "\n"
    "Steps.\n";

// An angle-bracket cast, which only the TypeScript grammar (not TSX) reads as a cast.
constexpr const char* kCastTs =
    "function first(x: unknown) {\n"
    "  const r = <Server>x;\n"
    "  return r;\n"
    "}\n"
    "export class Monitor {\n"
    "  watch() {}\n"
    "}\n";

class OutlineEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two shapes.py paths share bytes to exercise the content-keyed cache. The mod.rs,
    // parser.rs and PARSER_test.go paths feed list_paths. The thirteen entries are the count
    // checked at the end of ListPaths.
    std::vector<SourceDoc> docs = {
        {"app", "src/shapes.py", kShapesPy},
        {"app", "copy/shapes.py", kShapesPy},
        {"app", "README.MD", kGuideMd, Lang::kText},
        {"app", "notes.txt", kGuideMd, Lang::kText},  // the same bytes as README.MD
        {"app", "data.bin", "# not markdown\n", Lang::kUnknown},
        {"app", "src/lib.rs", "pub fn a() {}\n"},
        {"app", "src/cast.ts", kCastTs},
        {"app", "src/a/mod.rs", "\n"},
        {"app", "src/a/b/mod.rs", "\n"},
        {"app", "src/parser.rs", "\n"},
        {"app", "lib/PARSER_test.go", "package lib\n"},
        {"web", "main.rs", "fn main() {}\n"},
        {"web", "src/mod.rs", "\n"},
    };
    // An ASSERT failure in SetUp stops the test before any case touches a missing engine.
    ASSERT_TRUE(fixture::write_shard(dir_.sub("shards"), docs).ok());
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok());
    engine_ = std::move(engine).value();
  }

  ScratchDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(OutlineEngineTest, OutlineOfSourceMarkdownAndUnknown) {
  // The value is checked in two steps: an empty optional means the path was not found, while a
  // present but empty list means the file was found but has no outline.
  auto shapes = *outline(*engine_, "app", "src/shapes.py");
  ASSERT_TRUE(shapes);
  std::vector<std::string> got;
  for (const OutlineItem& it : *shapes) {
    got.push_back(it.container + "|" + it.name + " " + std::to_string(it.line) + "-" +
                  std::to_string(it.end_line));
  }
  // Top-level items have an empty container, and a method's container is its class name.
  EXPECT_EQ(got, (std::vector<std::string>{"|Shape 1-6", "Shape|area 2-3", "Shape|name 5-6",
                                           "|make 8-9"}));

  auto readme = *outline(*engine_, "app", "README.MD");
  ASSERT_TRUE(readme);
  ASSERT_EQ(readme->size(), 2u);
  EXPECT_EQ((*readme)[0].name, "Guide");
  EXPECT_EQ((*readme)[1].kind, SymbolKind::kSection);

  // Text that is not Markdown by name, and a language without a grammar: empty, not absent.
  auto notes = *outline(*engine_, "app", "notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
  auto bin = *outline(*engine_, "app", "data.bin");
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->empty());

  // Not indexed, another repository, other letter case: absent.
  EXPECT_FALSE(*outline(*engine_, "app", "src/missing.py"));
  EXPECT_FALSE(*outline(*engine_, "web", "src/shapes.py"));
  EXPECT_FALSE(*outline(*engine_, "App", "src/shapes.py"));
  // The path lookup is exact, so README.md does not find README.MD.
  EXPECT_FALSE(*outline(*engine_, "app", "README.md"));
}

// A .ts file is outlined with the TypeScript grammar: a cast keeps the definitions after it.
TEST_F(OutlineEngineTest, TypeScriptCastKeepsTheDefinitionsAfterIt) {
  auto items = *outline(*engine_, "app", "src/cast.ts");
  ASSERT_TRUE(items);
  std::vector<std::string> got;
  for (const OutlineItem& it : *items) got.push_back(it.container + "|" + it.name);
  EXPECT_EQ(got, (std::vector<std::string>{"|first", "|Monitor", "Monitor|watch"}));
}

// A Text file and a Markdown file with equal bytes have different outlines, whichever is asked
// for first.
TEST_F(OutlineEngineTest, MarkdownAndTextOfEqualBytesAreCachedApart) {
  // A fresh Engine on each pass starts with an empty cache, so the order of the two requests
  // really differs between passes.
  for (bool text_first : {true, false}) {
    SCOPED_TRACE(text_first ? "text first" : "markdown first");
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok());
    OutlineList notes, readme;
    if (text_first) notes = outline_cached(**engine, "app", "notes.txt");
    readme = outline_cached(**engine, "app", "README.MD");
    if (!text_first) notes = outline_cached(**engine, "app", "notes.txt");
    ASSERT_TRUE(notes && readme);
    EXPECT_TRUE(notes->empty());
    EXPECT_EQ(readme->size(), 2u);
  }
}

TEST_F(OutlineEngineTest, EqualContentSharesOneCachedOutline) {
  OutlineList a = outline_cached(*engine_, "app", "src/shapes.py");
  OutlineList b = outline_cached(*engine_, "app", "copy/shapes.py");
  ASSERT_TRUE(a && b);
  // Equal content yields the same shared object and a single cache entry, even though the two
  // paths differ.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(engine_->outline_cache().size(), 1u);
}

TEST_F(OutlineEngineTest, DefinitionRange) {
  EXPECT_EQ(definition_range(*engine_, "app", "src/shapes.py", 3),
            std::make_optional(std::make_pair(2u, 3u)));
  EXPECT_EQ(definition_range(*engine_, "app", "src/shapes.py", 4),
            std::make_optional(std::make_pair(1u, 6u)));
  EXPECT_EQ(definition_range(*engine_, "app", "src/shapes.py", 7), std::nullopt);
  EXPECT_EQ(definition_range(*engine_, "app", "nope.py", 1), std::nullopt);
}

TEST_F(OutlineEngineTest, ReadSpan) {
  auto s = *read_span(*engine_, "app", "src/shapes.py", 8, 20);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "def make():\n    return Shape()\n");
  EXPECT_EQ(s->last_line, 9u);
  EXPECT_FALSE(*read_span(*engine_, "app", "SRC/shapes.py", 1, 1));
}

TEST_F(OutlineEngineTest, ListPaths) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view pattern;
    std::optional<std::string_view> repo;
    size_t limit;
    Pairs want;
    bool truncated;
  };
  // Results come sorted by repository, then by path. A limit sets truncated only when more paths
  // match than it allows: four .rs files in app exceed 2, exactly two Parser matches do not, and
  // the .py files exceed 0.
  const Case cases[] = {
      {"*.rs", std::nullopt, 50, {{"web", "main.rs"}}, false},
      {"**/mod.rs",
       std::nullopt,
       50,
       {{"app", "src/a/b/mod.rs"}, {"app", "src/a/mod.rs"}, {"web", "src/mod.rs"}},
       false},
      {"src/**/mod.rs", "app", 50, {{"app", "src/a/b/mod.rs"}, {"app", "src/a/mod.rs"}}, false},
      {"Parser",
       std::nullopt,
       50,
       {{"app", "lib/PARSER_test.go"}, {"app", "src/parser.rs"}},
       false},
      {"**/*.rs", "app", 2, {{"app", "src/a/b/mod.rs"}, {"app", "src/a/mod.rs"}}, true},
      {"Parser", std::nullopt, 2, {{"app", "lib/PARSER_test.go"}, {"app", "src/parser.rs"}}, false},
      {"", "web", 50, {{"web", "main.rs"}, {"web", "src/mod.rs"}}, false},
      {"", "Web", 50, {}, false},  // the repository filter is exact
      {"**/*.py", std::nullopt, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " limit " + std::to_string(c.limit));
    PathList got = list_paths(*engine_, c.pattern, c.repo, c.limit);
    EXPECT_EQ(got.paths, c.want);
    EXPECT_EQ(got.truncated, c.truncated);
  }
  // "**" matches every document of both repositories.
  EXPECT_EQ(list_paths(*engine_, "**", std::nullopt, 100).paths.size(), 13u);
}

}  // namespace
}  // namespace korvane::query
