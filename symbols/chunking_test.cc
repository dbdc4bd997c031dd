/*
 * Checks chunks() and window_split() against fixtures and inline snippets. Each chunk list is
 * rendered by show_all as one "header start-end" line per chunk, and the two renderings are
 * compared as whole strings. check_invariants separately verifies each chunk's shape: it must be a
 * slice of the content, within budget, in document order, and carry matching line numbers. Further
 * tests cover budgets, long UTF-8 lines, invalid bytes, and window overlap and folding.
 */
#include "symbols/chunking.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace korvane::symbols {
namespace {

std::string read_testdata(const std::string& name) {
  // Binary mode keeps every CR and LF byte as stored, so offsets and line numbers match what
  // chunks() sees.
  std::ifstream f(std::string(KORVANE_SOURCE_DIR) + "/symbols/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An expected chunk: its header and 1-based line span; the chunk's text is not compared.
struct Want {
  std::string header;
  uint32_t start_line;
  uint32_t end_line;
};

// Both overloads print the same format, so a failing comparison shows both whole lists side by
// side rather than one mismatched field.
std::string show_all(const std::vector<CodeChunk>& chunks) {
  std::string out;
  for (const CodeChunk& c : chunks) {
    out += c.header + " " + std::to_string(c.start_line) + "-" + std::to_string(c.end_line) + "\n";
  }
  return out;
}

std::string show_all(const std::vector<Want>& wants) {
  std::string out;
  for (const Want& w : wants) {
    out += w.header + " " + std::to_string(w.start_line) + "-" + std::to_string(w.end_line) + "\n";
  }
  return out;
}

// Drops the header and the LF after it; callers first assert that the text starts with header +
// "\n", so the substr offset is in range.
std::string body(const CodeChunk& c) { return c.text.substr(c.header.size() + 1); }

// 1-based line of byte offset p.
uint32_t line_of(std::string_view content, size_t p) {
  return uint32_t(1 + std::count(content.begin(), content.begin() + p, '\n'));
}

// What every chunk of a valid UTF-8 document must satisfy: text is header, LF, body; the body
// is a slice of the content no longer than the budget, and its line numbers are those of the
// slice's first and last bytes.
void check_invariants(std::string_view content, const std::vector<CodeChunk>& chunks,
                      size_t budget) {
  // Line start offsets, used to start the body search at the first byte of the chunk's claimed
  // start line.
  const std::vector<size_t> lines = line_table(content);
  uint32_t previous_start = 1;
  for (const CodeChunk& c : chunks) {
    SCOPED_TRACE(c.header);
    // Fatal assertion: body() below slices at header.size() + 1, which is only meaningful once
    // this prefix holds.
    ASSERT_EQ(c.text.substr(0, c.header.size() + 1), c.header + "\n");
    std::string b = body(c);
    ASSERT_FALSE(b.empty());
    // Within budget, except that a trailing window of closing brackets and blank lines is
    // folded into the window before it.
    if (b.size() > std::max<size_t>(budget, 1)) {
      // Every byte from offset max(budget, 1) on must be a bracket, separator or white space. For
      // example, with budget 10 the body "aaaa\nbbbb\n}\n\n" passes, because its bytes 10 to 12
      // are "}\n\n".
      EXPECT_EQ(b.find_first_not_of("\t\n\f\r (),;[]{}", std::max<size_t>(budget, 1)),
                std::string::npos)
          << b;
    }
    // In document order; windows and nested pieces may start on the line where the one before
    // ended.
    EXPECT_GE(c.start_line, previous_start);
    // Equal starts are allowed, since overlapping windows and a container's remainder can begin on
    // the line where the previous chunk ended.
    previous_start = c.start_line;
    ASSERT_GE(c.start_line, 1u);
    // Keeps lines[c.start_line - 1] below in range.
    ASSERT_LE(c.start_line, lines.size());
    // Searching from the start of the claimed line ties the body to that line. The two
    // expectations below then recompute the line of its first byte and of its last byte; the body
    // was asserted non-empty, so at + b.size() - 1 does not underflow.
    size_t at = content.find(b, lines[c.start_line - 1]);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_EQ(c.start_line, line_of(content, at));
    EXPECT_EQ(c.end_line, line_of(content, at + b.size() - 1));
  }
}

// One testdata file with its language, budget and the full expected chunk list.
struct FixtureCase {
  std::string_view name;
  Lang lang;
  std::string file;
  size_t budget;
  std::vector<Want> chunks;
};

TEST(Chunks, FixturePerLanguage) {
  // A "#partN" suffix marks a definition larger than the budget that was cut into line windows;
  // neighbouring parts share a line (21 in render). Chunks headed by the path alone, or by an
  // enclosing scope, hold the lines outside any definition or outside a container's nested
  // definitions. The two kText cases have no definitions and get "lines a-b" windows.
  const FixtureCase cases[] = {
      {"Rust",
       Lang::kRust,
       "sample.rs",
       120,
       {
           {"sample.rs", 1, 2},
           {"sample.rs", 4, 5},
           {"sample.rs > type Handlers", 7, 7},
           {"sample.rs > mod net", 9, 9},
           {"sample.rs > mod net > struct Server", 10, 12},
           {"sample.rs > mod net > impl Server", 14, 14},
           {"sample.rs > mod net > impl Server > fn run", 15, 18},
           {"sample.rs > mod net > impl Server > fn listen", 20, 22},
           {"sample.rs > mod net > impl Server", 23, 23},
           {"sample.rs > mod net", 24, 24},
           {"sample.rs > struct Stack", 26, 28},
           {"sample.rs > impl Stack", 30, 34},
           {"sample.rs > trait Handler", 36, 41},
           {"sample.rs > enum State", 43, 43},
           {"sample.rs > struct Bits", 45, 45},
           {"sample.rs > fn main", 47, 52},
       }},
      {"Python",
       Lang::kPython,
       "sample.py",
       120,
       {
           {"sample.py", 1, 6},
           {"sample.py", 7, 7},
           {"sample.py > fn retry", 10, 10},
           {"sample.py > fn retry > fn wrapper", 11, 13},
           {"sample.py > fn retry", 14, 14},
           {"sample.py > class Client", 17, 18},
           {"sample.py > class Client > fn __init__", 20, 22},
           {"sample.py > class Client > fn fetch", 24, 26},
           {"sample.py > class Client > fn fetch > fn inner", 27, 28},
           {"sample.py > class Client > fn fetch", 29, 29},
           {"sample.py > class Client > class Config", 31, 33},
           {"sample.py", 36, 36},
       }},
      {"Go",
       Lang::kGo,
       "sample.go",
       120,
       {
           {"sample.go", 1, 8},
           {"sample.go > type Server", 10, 12},
           {"sample.go > type Handler", 14, 16},
           {"sample.go > type ID", 18, 18},
           {"sample.go > type Count", 20, 20},
           {"sample.go > type List", 22, 24},
           {"sample.go > method Run", 26, 32},
           {"sample.go > method Len", 34, 34},
           {"sample.go > fn New", 36, 38},
       }},
      {"TsJs",
       Lang::kTsJs,
       "sample.tsx",
       120,
       {
           {"sample.tsx", 1, 4},
           {"sample.tsx", 5, 5},
           {"sample.tsx > interface Props", 7, 9},
           {"sample.tsx > enum Color", 11, 11},
           {"sample.tsx > class Widget", 13, 14},
           {"sample.tsx > class Widget > method constructor", 16, 18},
           {"sample.tsx > class Widget > method render#part1", 20, 21},
           {"sample.tsx > class Widget > method render#part2", 21, 23},
           {"sample.tsx > class Widget > method handle", 25, 27},
           {"sample.tsx > class Widget", 28, 28},
           {"sample.tsx > fn ids", 30, 32},
           {"sample.tsx > fn main", 34, 37},
           {"sample.tsx", 39, 39},
       }},
      {"Java",
       Lang::kJava,
       "Sample.java",
       120,
       {
           {"Sample.java", 1, 3},
           {"Sample.java > class Outer", 5, 5},
           {"Sample.java > class Outer > const MAX", 6, 6},
           {"Sample.java > class Outer > const name", 7, 7},
           {"Sample.java > class Outer > const count", 8, 8},
           {"Sample.java > class Outer > method Outer", 10, 13},
           {"Sample.java > class Outer > method wrap", 15, 18},
           {"Sample.java > class Outer > class Inner", 20, 24},
           {"Sample.java > class Outer > interface Listener", 26, 28},
           {"Sample.java > class Outer > enum Mode", 30, 30},
           {"Sample.java > class Outer", 31, 31},
       }},
      {"Cpp",
       Lang::kCpp,
       "sample.cpp",
       120,
       {
           {"sample.cpp", 1, 3},
           {"sample.cpp > mod ui", 5, 7},
           {"sample.cpp > mod ui > struct Size", 9, 11},
           {"sample.cpp > mod ui", 11, 11},
           {"sample.cpp > mod ui > class Widget", 13, 19},
           {"sample.cpp > mod ui", 19, 19},
           {"sample.cpp > mod ui > enum Color", 21, 21},
           {"sample.cpp > mod ui", 21, 21},
           {"sample.cpp > mod ui > fn ~Widget", 23, 23},
           {"sample.cpp > mod ui", 25, 25},
           {"sample.cpp", 25, 25},
           {"sample.cpp > fn resize", 27, 27},
           {"sample.cpp > fn make", 29, 31},
           {"sample.cpp", 33, 33},
           {"sample.cpp > fn identity", 34, 37},
           {"sample.cpp > fn counter", 39, 39},
       }},
      {"Markdown",
       Lang::kText,
       "guide.md",
       60,
       {
           {"guide.md > lines 1-8", 1, 8},
           {"guide.md > lines 8-13", 8, 13},
           {"guide.md > lines 13-18", 13, 18},
           {"guide.md > lines 18-22", 18, 22},
       }},
      {"no grammar",
       Lang::kText,
       "notes.txt",
       60,
       {
           {"notes.txt > lines 1-3", 1, 3},
           {"notes.txt > lines 3-4", 3, 4},
           {"notes.txt > lines 4-4", 4, 4},
           {"notes.txt > lines 5-5", 5, 5},
       }},
      {"empty file", Lang::kPython, "empty.py", 60, {}},
  };
  // SCOPED_TRACE labels any failure with the case name, since all cases share one test.
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = read_testdata(c.file);
    std::vector<CodeChunk> got = chunks(c.lang, c.file, content, c.budget);
    EXPECT_EQ(show_all(got), show_all(c.chunks));
    check_invariants(content, got, c.budget);
  }
}

// No expected lists here, only the invariants, over budgets from 1 (every piece one byte, long
// lines cut) up to 500, with the language taken from the file name.
TEST(Chunks, InvariantsHoldAtManyBudgets) {
  for (const char* file : {"sample.rs", "sample.py", "sample.go", "sample.tsx", "Sample.java",
                           "sample.cpp", "guide.md", "notes.txt"}) {
    std::string content = read_testdata(file);
    for (size_t budget : {1, 7, 33, 64, 200, 500}) {
      SCOPED_TRACE(std::string(file) + " at " + std::to_string(budget));
      check_invariants(content, chunks(lang_from_path(file), file, content, budget), budget);
    }
  }
}

TEST(Chunks, WholeFileWithinBudgetIsOneChunk) {
  std::string content = read_testdata("sample.rs");
  // A budget of exactly the content size still fits, so the whole file is one chunk headed by the
  // bare path.
  std::vector<CodeChunk> got = chunks(Lang::kRust, "src/sample.rs", content, content.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header, "src/sample.rs");
  EXPECT_EQ(got[0].text, "src/sample.rs\n" + content);  // not trimmed
  EXPECT_EQ(got[0].start_line, 1u);
  // 52 is the line of the last byte of sample.rs, the same end as fn main in the fixture case.
  EXPECT_EQ(got[0].end_line, 52u);
}

// Like FixtureCase, but the content is given inline and the path need not match a testdata file.
struct SnippetCase {
  std::string_view name;
  Lang lang;
  std::string_view path;
  std::string content;
  size_t budget;
  std::vector<Want> chunks;
};

// n copies of line concatenated; n <= 0 gives an empty string.
std::string repeat_lines(std::string_view line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

// Short inputs, each aimed at one rule: budget edges, empty and blank input, gaps between
// definitions, splitting, grouping, and definitions widened to their decorators, exports or
// declaration blocks.
TEST(Chunks, Snippets) {
  const SnippetCase cases[] = {
      {"ten bytes within budget", Lang::kRust, "a.rs", "fn a() {}\n", 1200, {{"a.rs", 1, 1}}},
      // Budget 0 counts as 1: one-byte pieces, the trailing line feed folded into the last.
      {"budget zero",
       Lang::kText,
       "a.txt",
       "abcd\n",
       0,
       {{"a.txt > lines 1-1", 1, 1},
        {"a.txt > lines 1-1", 1, 1},
        {"a.txt > lines 1-1", 1, 1},
        {"a.txt > lines 1-1", 1, 1}}},
      {"blank lines only", Lang::kRust, "a.rs", "\n\n  \t\r\n\f\n", 4, {}},
      {"empty", Lang::kPython, "a.py", "", 4, {}},
      {"markdown over budget",
       Lang::kText,
       "a.md",
       "# A\n\ntext\n\n## B\n\nmore\n",
       12,
       {{"a.md > lines 1-4", 1, 4}, {"a.md > lines 4-7", 4, 7}}},
      {"two functions and a comment",
       Lang::kRust,
       "src/a.rs",
       "fn a() {\n    one();\n}\n\n// between\n\nfn b() {\n    two();\n}\n",
       40,
       {{"src/a.rs > fn a", 1, 3}, {"src/a.rs", 5, 5}, {"src/a.rs > fn b", 7, 9}}},
      {"impl over budget with methods that fit",
       Lang::kRust,
       "src/net.rs",
       "impl Server {\n    fn run(&self) {\n        go();\n    }\n\n"
       "    fn stop(&self) {\n        halt();\n    }\n}\n",
       60,
       {{"src/net.rs > impl Server", 1, 1},
        {"src/net.rs > impl Server > fn run", 2, 4},
        {"src/net.rs > impl Server > fn stop", 6, 8},
        {"src/net.rs > impl Server", 9, 9}}},
      // 14 lines of 9 bytes: windows of 4 lines overlapping by one; the last window would hold
      // only the closing brace and is folded into the one before.
      {"big function in parts",
       Lang::kRust,
       "b.rs",
       "fn big() {\n" + repeat_lines("    x();\n", 12) + "}\n",
       40,
       {{"b.rs > fn big#part1", 1, 4},
        {"b.rs > fn big#part2", 4, 7},
        {"b.rs > fn big#part3", 7, 10},
        {"b.rs > fn big#part4", 10, 14}}},
      {"small constants grouped",
       Lang::kPython,
       "c.py",
       "A = 1\n\nB = 2\n\nC = 3\n\n\ndef f():\n    return A + B + C\n",
       40,
       {{"c.py", 1, 5}, {"c.py > fn f", 8, 9}}},
      // All specs of the block widen to one declaration: one definition, named by the first.
      {"go const block",
       Lang::kGo,
       "c.go",
       "package p\n\nconst (\n" + repeat_lines("\tNameXX = \"value-xx\"\n", 12) +
           ")\n\nfunc F() {\n\treturn\n}\n",
       280,
       {{"c.go", 1, 1}, {"c.go > const NameXX", 3, 16}, {"c.go > fn F", 18, 20}}},
      {"exported function covers its export",
       Lang::kTsJs,
       "e.ts",
       "export function f() {\n  return 1;\n}\n\nexport class K {}\n",
       40,
       {{"e.ts > fn f", 1, 3}, {"e.ts > class K", 5, 5}}},
      {"decorated function covers its decorators",
       Lang::kPython,
       "d.py",
       "import x\n\n@app.route('/')\n@auth\ndef index():\n    return 1\n",
       50,
       {{"d.py", 1, 1}, {"d.py > fn index", 3, 6}}},
      {"no definitions falls back to line windows",
       Lang::kPython,
       "s.py",
       "print(1)\nprint(2)\nprint(3)\n",
       18,
       {{"s.py > lines 1-2", 1, 2}, {"s.py > lines 2-3", 2, 3}}},
      {"over-budget gap between definitions",
       Lang::kPython,
       "g.py",
       "x = f(1)\ny = f(2)\nz = f(3)\n\ndef a():\n    pass\n",
       18,
       {{"g.py", 1, 2}, {"g.py", 3, 3}, {"g.py > fn a", 5, 6}}},
  };
  // Only headers and line spans are compared here; the invariants are checked by the tests above
  // on the fixtures.
  for (const SnippetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CodeChunk> got = chunks(c.lang, c.path, c.content, c.budget);
    EXPECT_EQ(show_all(got), show_all(c.chunks));
  }
}

TEST(Chunks, LongLineCutWithoutSplittingCharacters) {
  // The line is 5 + 200 + 2 = 207 bytes with no LF, and each é is a two-byte sequence, so any
  // budget below 207 must cut inside the run of é.
  std::string line = "s = '";
  for (int i = 0; i < 100; ++i) line += "\xC3\xA9";  // é
  line += "'x";  // ends in neither a line feed nor a bracket, so no piece is folded
  // Budgets 7 and 33 are odd and 8 is even, so the 5-byte prefix leaves cut points on both byte
  // parities of the é run.
  for (size_t budget : {7, 8, 33}) {
    SCOPED_TRACE(budget);
    std::vector<CodeChunk> got = chunks(Lang::kText, "m.js", line, budget);
    // 207 bytes exceed each budget, so there must be at least two pieces.
    ASSERT_GT(got.size(), 1u);
    std::string joined;
    for (const CodeChunk& c : got) {
      std::string b = body(c);
      EXPECT_LE(b.size(), budget);
      // A piece that ended between the two bytes of an é would fail this check.
      EXPECT_TRUE(utf8::is_valid(b));
      EXPECT_EQ(c.header, "m.js > lines 1-1");
      joined += b;
    }
    EXPECT_EQ(joined, line);  // consecutive, no overlap, nothing lost
  }
}

TEST(Chunks, InvalidUtf8IsReplaced) {
  // 0xFF can never occur in UTF-8, so it cannot be kept as is.
  std::vector<CodeChunk> got = chunks(Lang::kText, "x.txt", "ab\xff\n", 100);
  ASSERT_EQ(got.size(), 1u);
  // EF BF BD is the UTF-8 encoding of U+FFFD; the body stays "ab", replacement, LF, 6 bytes in
  // all.
  EXPECT_EQ(got[0].text, "x.txt\nab\xEF\xBF\xBD\n");
}

// For one budget over lines of 10 bytes: how many lines a window holds and by how many lines
// consecutive windows share.
struct OverlapCase {
  size_t budget;
  size_t window_lines;
  size_t overlap;
};

TEST(WindowSplit, ConsecutiveWindowsOverlapByATenth) {
  // 40 lines of exactly 10 bytes each, so a budget of b bytes holds b / 10 whole lines.
  const std::string content = repeat_lines("123456789\n", 40);
  const std::vector<size_t> lines = line_table(content);
  // In these cases the overlap is a tenth of the window rounded up (11 lines give 2), and a
  // one-line window has none.
  const OverlapCase cases[] = {{300, 30, 3}, {110, 11, 2}, {100, 10, 1}, {20, 2, 1}, {10, 1, 0}};
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.budget);
    auto w = window_split(content, lines, 0, content.size(), c.budget);
    ASSERT_GE(w.size(), 2u);
    // The first window is as many whole lines as fit, e.g. budget 300 gives [0, 300).
    EXPECT_EQ(w[0], std::make_pair(size_t(0), c.window_lines * 10));
    // The second window starts overlap lines before the first ends, e.g. (30 - 3) * 10 = 270 for
    // budget 300.
    EXPECT_EQ(w[1].first, (c.window_lines - c.overlap) * 10);
    // Whatever the overlap, the last window reaches the end of the range.
    EXPECT_EQ(w.back().second, content.size());
  }
}

TEST(WindowSplit, RangesAndFolding) {
  // 13 bytes; lines start at offsets 0, 5, 10 and 12.
  const std::string content = "aaaa\nbbbb\n}\n\n";
  const std::vector<size_t> lines = line_table(content);
  // An empty range and a reversed range (start 6 after end 2) both give no windows.
  EXPECT_TRUE(window_split(content, lines, 5, 5, 10).empty());
  EXPECT_TRUE(window_split(content, lines, 6, 2, 10).empty());
  // The window start is the range start, not the start of its line.
  auto w = window_split(content, lines, 2, 9, 100);
  ASSERT_EQ(w.size(), 1u);
  // The end is kept as given too, even though offset 9 is inside the line "bbbb\n".
  EXPECT_EQ(w[0], std::make_pair(size_t(2), size_t(9)));
  // [aaaa\nbbbb\n] then [bbbb\n}\n\n]: the second window past the first is brackets and blank
  // lines only, so it is folded in.
  w = window_split(content, lines, 0, content.size(), 10);
  ASSERT_EQ(w.size(), 1u);
  // After folding, the single window spans the whole content, 13 bytes, over the budget of 10.
  EXPECT_EQ(w[0], std::make_pair(size_t(0), content.size()));
}

}  // namespace
}  // namespace korvane::symbols
