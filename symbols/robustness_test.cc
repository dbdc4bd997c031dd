// Extraction, outlines and chunking never fail and never crash, whatever the bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "symbols/chunking.h"
#include "symbols/extract.h"
#include "symbols/outline.h"
#include "symbols/parse_budget_testing.h"

namespace korvane::symbols {
namespace {

constexpr Lang kLangs[] = {Lang::kRust, Lang::kPython, Lang::kGo,   Lang::kTsJs,
                           Lang::kJava, Lang::kCpp,    Lang::kText, Lang::kUnknown};

std::string read_testdata(const std::string& name) {
  std::ifstream f(std::string(KORVANE_SOURCE_DIR) + "/symbols/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs every operation on the content and checks what must hold whatever it is.
void run_all(Lang lang, std::string_view content) {
  SymbolsAndCalls r = extract(lang, content);
  uint32_t lines = 1;
  for (char c : content) lines += c == '\n';
  for (size_t i = 0; i < r.symbols.size(); ++i) {
    EXPECT_FALSE(r.symbols[i].name.empty());
    EXPECT_GE(r.symbols[i].line, 1u);
    EXPECT_LE(r.symbols[i].line, lines);
    if (i > 0) {
      EXPECT_LE(r.symbols[i - 1].line, r.symbols[i].line);
    }
  }
  for (size_t i = 0; i < r.calls.size(); ++i) {
    EXPECT_FALSE(r.calls[i].callee.empty());
    EXPECT_LE(r.calls[i].line, lines);
    if (i > 0) {
      EXPECT_LE(r.calls[i - 1].line, r.calls[i].line);
    }
  }
  for (const OutlineItem& o : outline(lang, content)) EXPECT_LE(o.line, o.end_line);
  for (const OutlineItem& o : markdown_outline(content)) EXPECT_LE(o.line, o.end_line);
  for (size_t budget : {0, 64}) {
    for (const CodeChunk& c : chunks(lang, "f", content, budget)) {
      EXPECT_LE(c.start_line, c.end_line);
      EXPECT_LE(c.end_line, lines);
    }
  }
}

TEST(Robustness, RandomBytes) {
  std::mt19937 rng(20261213);
  // Source-like alphabets hit deeper parser states than uniform bytes.
  const std::string alphabets[] = {
      std::string(),  // every byte value
      "{}()[]<>;:,.=!&|*/#@\"'` \n\tabcfnxy0_",
      "def class fn impl struct func package const let new return ( ) { } : \n    ",
  };
  for (Lang lang : kLangs) {
    SCOPED_TRACE(lang_name(lang));
    for (int round = 0; round < 9; ++round) {
      const std::string& alpha = alphabets[round % 3];
      std::string s(std::uniform_int_distribution<size_t>(0, 400)(rng), '\0');
      for (char& c : s) {
        c = alpha.empty() ? char(rng() & 0xFF) : alpha[rng() % alpha.size()];
      }
      run_all(lang, s);
    }
  }
}

TEST(Robustness, TruncatedAndSplicedFixtures) {
  const std::pair<const char*, Lang> files[] = {
      {"sample.rs", Lang::kRust},  {"sample.py", Lang::kPython}, {"sample.go", Lang::kGo},
      {"sample.tsx", Lang::kTsJs}, {"Sample.java", Lang::kJava}, {"sample.cpp", Lang::kCpp},
  };
  std::mt19937 rng(7);
  for (auto [file, lang] : files) {
    SCOPED_TRACE(file);
    std::string content = read_testdata(file);
    for (size_t n = 0; n < content.size(); n += 53) run_all(lang, content.substr(0, n));
    // Cut a random piece out of the middle, and parse a fixture as every other language.
    for (int i = 0; i < 4; ++i) {
      size_t a = rng() % content.size(), b = rng() % content.size();
      if (a > b) std::swap(a, b);
      run_all(lang, content.substr(0, a) + content.substr(b));
    }
    for (Lang other : kLangs) run_all(other, content);
  }
}

// Nesting far deeper than real code: nothing may recurse once per level of the input. Nested
// definitions go less deep: each one's container, and each chunk's breadcrumb, names every
// scope around it, so their output alone grows with the square of the depth.
TEST(Robustness, DeeplyNestedCode) {
  auto nest = [](std::string_view open, std::string_view mid, std::string_view close,
                 int depth = 2000) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += mid;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    const char* name;
    Lang lang;
    std::string content;
  };
  std::string python_defs;
  for (int i = 0; i < 150; ++i) python_defs += std::string(size_t(i) * 1, ' ') + "def f():\n";
  python_defs += std::string(150, ' ') + "g()\n";
  const Case cases[] = {
      {"rust closures calling", Lang::kRust, "fn f() {" + nest("a(|| {", "b()", "});") + "}"},
      {"rust nested modules", Lang::kRust, nest("mod m { ", "fn f() { g(); }", "}", 300)},
      {"go nested function literals", Lang::kGo,
       "package p\nfunc F() {" + nest("go func() {", "x()", "}()\n") + "}"},
      {"ts arrows", Lang::kTsJs, nest("a(() => ", "b()", ")")},
      {"ts nested classes", Lang::kTsJs,
       nest("function f() { class C { m() { ", "g();", "} } }", 150)},
      {"java braces", Lang::kJava, "class A { void m() {" + nest("{", "x();", "}") + "} }"},
      {"cpp namespaces", Lang::kCpp, nest("namespace n { ", "void f() { g(); }", "}", 300)},
      {"cpp parentheses unbalanced", Lang::kCpp, nest("f(", "", "")},
      {"python nested defs", Lang::kPython, python_defs},
      {"python brackets", Lang::kPython, nest("[", "x()", "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SymbolsAndCalls r = extract(c.lang, c.content);
    (void)r;
    outline(c.lang, c.content);
    chunks(c.lang, "deep", c.content, 256);
  }
}

// A text the grammar cannot parse stops at its parse budget: no symbols or calls (and the
// extraction says why), no outline, line windows for chunks; a small file under the same
// allowance is parsed as ever. Without the budget the unparsable text alone takes seconds.
TEST(Robustness, UnparsableTextStopsAtItsParseBudget) {
  testing::ScopedParseAllowance small(std::chrono::milliseconds(50));
  const std::string tail = "\nint tail(void) { return helper(); }\n";
  const std::string bad = testing::unparsable_as_cpp(128u << 10) + tail;
  SymbolsAndCalls cut = extract(Lang::kCpp, "data.c", bad);
  EXPECT_TRUE(cut.parse_cut_off);
  EXPECT_TRUE(cut.symbols.empty());
  EXPECT_TRUE(cut.calls.empty());
  EXPECT_TRUE(outline(Lang::kCpp, "data.c", bad).empty());
  std::vector<CodeChunk> windows = chunks(Lang::kCpp, "data.c", bad, 4096);
  ASSERT_FALSE(windows.empty());
  for (const CodeChunk& c : windows) EXPECT_NE(c.header.find("data.c > lines "), std::string::npos);

  SymbolsAndCalls fine = extract(Lang::kCpp, "tail.c", tail);
  EXPECT_FALSE(fine.parse_cut_off);
  ASSERT_EQ(fine.symbols.size(), 1u);
  EXPECT_EQ(fine.symbols[0].name, "tail");
  ASSERT_EQ(fine.calls.size(), 1u);
  EXPECT_EQ(outline(Lang::kCpp, "tail.c", tail).size(), 1u);
}

TEST(Robustness, NoGrammarAndEmptyInputs) {
  for (Lang lang : kLangs) {
    SCOPED_TRACE(lang_name(lang));
    SymbolsAndCalls r = extract(lang, "");
    EXPECT_TRUE(r.symbols.empty());
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(outline(lang, "").empty());
    EXPECT_TRUE(chunks(lang, "e", "", 10).empty());
    // Embedded NUL bytes are content like any other.
    run_all(lang, std::string("fn a() {}\0def b(): pass\0", 24));
  }
  EXPECT_TRUE(extract(static_cast<Lang>(42), "fn main() {}").symbols.empty());
}

}  // namespace
}  // namespace korvane::symbols
