/*
 * Exercises extract() end to end, comparing what it returns with expected symbol and call records.
 * The records are turned into text by show() before comparing, so a failure prints the whole got
 * and want lists one record per line. Fixture files check one realistic sample per language, and
 * inline snippets check the per-language rules and edge cases. Further tests cover call lines in
 * multi-line chains, calls found in C++ macro bodies, C++ definition forms, invalid UTF-8, line
 * order, agreement across threads, the large-file path that collects calls on its own thread, and
 * the choice of TypeScript grammar by path.
 */
#include "symbols/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "symbols/outline.h"

namespace korvane::symbols {
namespace {

using K = SymbolKind;

// Reads a fixture from the source tree's symbols/testdata directory, with KORVANE_SOURCE_DIR
// supplied by the build. Binary mode keeps every byte, CR included, so line and column counts
// match the file. A file that cannot be opened yields an empty string, which the fixture test
// asserts against.
std::string read_testdata(const std::string& name) {
  std::ifstream f(std::string(KORVANE_SOURCE_DIR) + "/symbols/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Renders a definition as "name Kind line:col [container]", for example "run Fn 10:7 []". Lines
// are 1-based and columns 0-based, as the snippet with nine leading blank lines shows: `pub fn
// run` lands at 10:7, after the seven bytes of "pub fn ".
std::string show(const SymbolRec& s) {
  return s.name + " " + std::string(symbol_kind_name(s.kind)) + " " + std::to_string(s.line) + ":" +
         std::to_string(s.col) + " [" + s.container + "]";
}

// Renders a call as "callee <- caller @line". A call outside any named function has an empty
// caller, which leaves two spaces after the arrow ("f1 <-  @1"), the form the macro-body
// expectations use.
std::string show(const CallRec& c) {
  return c.callee + " <- " + c.caller + " @" + std::to_string(c.line);
}

// Joins the rendered records with a line end after each one, so an empty vector gives an empty
// string and EXPECT_EQ shows readable multi-line diffs.
template <typename T>
std::string show_all(const std::vector<T>& v) {
  std::string out;
  for (const T& x : v) out += show(x) + "\n";
  return out;
}

// One fixture file, the language it is parsed as, and the exact symbols and calls expected from
// it, in extract's output order.
struct FixtureCase {
  std::string_view name;
  Lang lang;
  std::string file;
  std::vector<SymbolRec> symbols;
  std::vector<CallRec> calls;
};

// One realistic file per language: nested scopes, methods, generics, macros, decorators,
// lambdas, Go receivers, C++ qualified names.
TEST(Extract, FixturePerLanguage) {
  // Symbols are given as {name, kind, line, col, container} and calls as {callee, caller, line},
  // each list already sorted by line because extract stable-sorts both. The container joins
  // enclosing scopes with "::", as in "net::Server::run". Calls with an empty caller are at file
  // level.
  const FixtureCase cases[] = {
      {"Rust",
       Lang::kRust,
       "sample.rs",
       {
           {"MAX_CONN", K::kConst, 4, 10, ""},
           {"GREETING", K::kConst, 5, 7, ""},
           {"Handlers", K::kType, 7, 9, ""},
           {"net", K::kMod, 9, 4, ""},
           {"Server", K::kStruct, 10, 15, "net"},
           {"Server", K::kImpl, 14, 9, "net"},
           {"run", K::kMethod, 15, 15, "net::Server::run"},
           {"listen", K::kMethod, 20, 11, "net::Server::listen"},
           {"Stack", K::kStruct, 26, 11, ""},
           {"Stack", K::kImpl, 30, 8, ""},
           {"push", K::kMethod, 31, 11, "Stack::push"},
           {"Handler", K::kTrait, 36, 10, ""},
           {"describe", K::kMethod, 38, 7, "Handler"},
           {"State", K::kEnum, 43, 9, ""},
           {"Bits", K::kStruct, 45, 6, ""},
           {"main", K::kFn, 47, 7, ""},
       },
       {
           {"format", "run", 16},
           {"listen", "run", 17},
           {"println", "listen", 21},
           {"push", "push", 32},
           {"from", "describe", 39},
           {"new", "main", 48},
           {"helper", "main", 49},
           {"parse", "main", 50},
           {"vec", "main", 51},
       }},
      {"Python",
       Lang::kPython,
       "sample.py",
       {
           {"RETRY_LIMIT", K::kConst, 4, 0, ""},
           {"X1", K::kConst, 6, 0, ""},
           {"retry", K::kFn, 10, 4, ""},
           {"wrapper", K::kFn, 12, 8, "retry"},
           {"Client", K::kClass, 17, 6, ""},
           {"__init__", K::kMethod, 20, 8, "Client"},
           {"fetch", K::kMethod, 25, 8, "Client"},
           {"inner", K::kMethod, 27, 12, "Client::fetch"},
           {"Config", K::kClass, 31, 10, "Client"},
           {"load", K::kMethod, 32, 12, "Client::Config"},
       },
       {
           {"wraps", "retry", 11},
           {"fn", "wrapper", 13},
           {"make_session", "__init__", 22},
           {"decode", "fetch", 26},
           {"get", "inner", 28},
           {"handler", "fetch", 29},
           {"inner", "fetch", 29},
           {"read", "load", 33},
           {"open", "load", 33},
           {"print", "", 36},
           {"fetch", "", 36},
           {"Client", "", 36},
       }},
      {"Go",
       Lang::kGo,
       "sample.go",
       {
           {"DefaultPort", K::kConst, 6, 1, ""},
           {"MaxConn", K::kConst, 7, 1, ""},
           {"Server", K::kStruct, 10, 5, ""},
           {"Handler", K::kInterface, 14, 5, ""},
           {"ID", K::kType, 18, 5, ""},
           {"Count", K::kType, 20, 5, ""},
           {"List", K::kStruct, 22, 5, ""},
           {"Run", K::kMethod, 26, 17, "Server"},
           {"Len", K::kMethod, 34, 18, "List"},
           {"New", K::kFn, 36, 5, ""},
       },
       {
           {"Println", "Run", 27},
           {"loop", "Run", 29},
           {"len", "Len", 34},
       }},
      {"TsJs",
       Lang::kTsJs,
       "sample.tsx",
       {
           {"API_URL", K::kConst, 3, 13, ""},
           {"retries", K::kConst, 5, 6, ""},
           {"delay", K::kConst, 5, 19, ""},
           {"Props", K::kInterface, 7, 17, ""},
           {"Color", K::kEnum, 11, 5, ""},
           {"Widget", K::kClass, 13, 13, ""},
           {"constructor", K::kMethod, 16, 2, "Widget"},
           {"render", K::kMethod, 20, 2, "Widget"},
           {"handle", K::kMethod, 25, 2, "Widget"},
           {"ids", K::kFn, 30, 17, ""},
           {"main", K::kFn, 34, 9, ""},
       },
       {
           {"init", "constructor", 17},
           {"handle", "render", 21},
           {"log", "handle", 26},
           {"next", "ids", 31},
           {"Widget", "main", 35},
           {"forEach", "main", 36},
           {"track", "main", 36},
           {"main", "", 39},
       }},
      {"Java",
       Lang::kJava,
       "Sample.java",
       {
           {"Outer", K::kClass, 5, 13, ""},
           {"MAX", K::kConst, 6, 28, "Outer"},
           {"Outer", K::kMethod, 10, 11, "Outer"},
           {"wrap", K::kMethod, 15, 23, "Outer"},
           {"Inner", K::kClass, 20, 17, "Outer"},
           {"run", K::kMethod, 21, 13, "Outer::Inner"},
           {"Listener", K::kInterface, 26, 14, "Outer"},
           {"onEvent", K::kMethod, 27, 13, "Outer::Listener"},
           {"Mode", K::kEnum, 30, 9, "Outer"},
       },
       {
           {"init", "Outer", 12},
           {"log", "wrap", 16},
           {"toString", "wrap", 16},
           {"of", "wrap", 17},
           {"Helper", "run", 22},
           {"go", "run", 22},
       }},
      {"Cpp",
       Lang::kCpp,
       "sample.cpp",
       {
           {"ui", K::kMod, 5, 10, ""},
           {"Size", K::kStruct, 9, 7, "ui"},
           {"Widget", K::kClass, 13, 6, "ui"},
           {"draw", K::kFn, 15, 7, "ui::Widget"},
           {"Color", K::kEnum, 21, 5, "ui"},
           {"~Widget", K::kFn, 23, 13, "ui"},
           {"resize", K::kFn, 27, 17, ""},
           {"make", K::kFn, 29, 5, ""},
           {"identity", K::kFn, 34, 2, ""},
           {"counter", K::kFn, 39, 11, ""},
       },
       {
           {"paint", "draw", 16},
           {"SQUARE", "draw", 16},
           {"max", "resize", 27},
           {"compute", "make", 30},
           {"helper", "identity", 35},
           {"f", "identity", 36},
           {"next", "counter", 39},
       }},

  };
  // SCOPED_TRACE tags each failure with the language, since all six cases share one set of
  // assertions.
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = read_testdata(c.file);
    ASSERT_FALSE(content.empty());
    // The path-less overload is used here, so the TsJs fixture is parsed with the grammar extract
    // picks when no path is given.
    SymbolsAndCalls got = extract(c.lang, content);
    EXPECT_EQ(show_all(got.symbols), show_all(c.symbols));
    EXPECT_EQ(show_all(got.calls), show_all(c.calls));
  }
}

// An inline source text with its expected symbols and calls. It has the same shape as FixtureCase,
// but with the content written in place.
struct SnippetCase {
  std::string_view name;
  Lang lang;
  std::string_view content;
  std::vector<SymbolRec> symbols;
  std::vector<CallRec> calls;
};

TEST(Extract, LanguageRulesAndEdgeCases) {
  // Covers the cases where extract yields nothing (unknown language, plain text, empty input) and
  // the per-language rules: Rust impl naming for generic, scoped and reference types, constants by
  // naming rule in Python and by static final in Java, TS const versus let, Go receivers, and C++
  // qualified names. It also checks that calls in Rust token trees and C++ macro bodies get an
  // empty caller, that syntax errors are tolerated, that an absent callee is dropped, and that the
  // order of two calls on one line is kept.
  const SnippetCase cases[] = {
      {"unknown language", Lang::kUnknown, "fn main() { run(); }\n", {}, {}},
      {"text", Lang::kText, "def f():\n    g()\n", {}, {}},
      {"empty rust", Lang::kRust, "", {}, {}},
      {"empty cpp", Lang::kCpp, "", {}, {}},
      {"name position, not definition start",
       Lang::kRust,
       "\n\n\n\n\n\n\n\n\npub fn run() {}\n",
       {{"run", K::kFn, 10, 7, ""}},
       {}},
      {"generic impl",
       Lang::kRust,
       "impl<T> Stack<T> { fn push() {} }\n",
       {{"Stack", K::kImpl, 1, 8, ""}, {"push", K::kMethod, 1, 22, "Stack::push"}},
       {}},
      {"impl of a trait for a scoped type",
       Lang::kRust,
       "mod m { impl fmt::Display for io::Error { fn fmt(&self) {} } }\n",
       {{"m", K::kMod, 1, 4, ""},
        {"Error", K::kImpl, 1, 34, "m"},
        {"fmt", K::kMethod, 1, 45, "m::Error::fmt"}},
       {}},
      {"impl of a trait for a reference type",
       Lang::kRust,
       "impl<'a, S: Sink> Sink for &'a mut S {\n    fn matched(&mut self) {}\n}\n"
       "impl<T> From<T> for &mut a::Buf<T> {}\n",
       {{"S", K::kImpl, 1, 35, ""},
        {"matched", K::kMethod, 2, 7, "S::matched"},
        {"Buf", K::kImpl, 4, 28, ""}},
       {}},
      {"ts type aliases are types",
       Lang::kTsJs,
       "type Id = string;\nexport type RegisteredTool = {\n  name: string;\n};\n",
       {{"Id", K::kType, 1, 5, ""}, {"RegisteredTool", K::kType, 2, 12, ""}},
       {}},
      {"rust calls",
       Lang::kRust,
       "fn f() { a.b.c(); std::println!(\"x\"); foo::<T>(); }\n",
       {{"f", K::kFn, 1, 3, ""}},
       {{"c", "f", 1}, {"println", "f", 1}, {"foo", "f", 1}}},
      {"rust calls in macro arguments and bodies",
       Lang::kRust,
       "fn t() {\n    assert_eq!(digest.to_hex().as_str(), s);\n    go!(cb, bsender(cb));\n"
       "    m!(a + (b), x[0], Foo::Bar(1));\n}\n"
       "macro_rules! m { ($r:expr) => { $crate::p::size_of($r) }; }\n"
       "f! { pub fn uname(buf: u8) -> i32 { __xuname(256, buf) } }\n",
       {{"t", K::kFn, 1, 3, ""}},
       {{"assert_eq", "t", 2},
        {"to_hex", "t", 2},
        {"as_str", "t", 2},
        {"go", "t", 3},
        {"bsender", "t", 3},
        {"m", "t", 4},
        {"Bar", "t", 4},
        {"size_of", "", 6},
        {"f", "", 7},
        {"__xuname", "", 7}}},
      {"rust functions of an extern block",
       Lang::kRust,
       "pub mod ffi {\n    extern \"C\" {\n        pub fn hash(cv: *mut u32);\n    }\n}\n"
       "trait T { fn sig(&self); }\n",
       {{"ffi", K::kMod, 1, 8, ""}, {"hash", K::kFn, 3, 15, "ffi"}, {"T", K::kTrait, 6, 6, ""}},
       {}},
      {"python constants",
       Lang::kPython,
       "MAX_SIZE = 1\nmax_size = 2\nMax = 3\nX1 = 4\n__all__ = []\nA, B = 1, 2\n",
       {{"MAX_SIZE", K::kConst, 1, 0, ""}, {"X1", K::kConst, 4, 0, ""}},
       {}},
      {"python attribute call and file-level caller",
       Lang::kPython,
       "obj.method(x)\n",
       {},
       {{"method", "", 1}}},
      {"ts let is not a constant; const and exported const are",
       Lang::kTsJs,
       "let a = 1;\nconst B = 2;\nexport const C = () => go();\nvar d = 4;\n",
       {{"B", K::kConst, 2, 6, ""}, {"C", K::kConst, 3, 13, ""}},
       {{"go", "", 3}}},
      {"ts abstract classes are classes",
       Lang::kTsJs,
       "abstract class Base<T> {\n  run() { go(); }\n}\n"
       "export default abstract class Repo extends Base<number> {}\n",
       {{"Base", K::kClass, 1, 15, ""},
        {"run", K::kMethod, 2, 2, "Base"},
        {"Repo", K::kClass, 4, 30, ""}},
       {{"go", "run", 2}}},
      {"ts call in arrow inside method belongs to the method",
       Lang::kTsJs,
       "class A { m() { [1].map(x => f(x)); } }\n",
       {{"A", K::kClass, 1, 6, ""}, {"m", K::kMethod, 1, 10, "A"}},
       {{"map", "m", 1}, {"f", "m", 1}}},
      {"java constants",
       Lang::kJava,
       "class C {\n  public static final int A = 1;\n  private final int b = 2;\n"
       "  int c;\n  final static String D = \"\", E = \"\";\n}\n",
       {{"C", K::kClass, 1, 6, ""},
        {"A", K::kConst, 2, 26, "C"},
        {"D", K::kConst, 5, 22, "C"},
        {"E", K::kConst, 5, 30, "C"}},
       {}},
      {"java new and lambda caller",
       Lang::kJava,
       "class C { void m() { Runnable r = () -> new Widget(); } }\n",
       {{"C", K::kClass, 1, 6, ""}, {"m", K::kMethod, 1, 15, "C"}},
       {{"Widget", "m", 1}}},
      {"go struct and alias",
       Lang::kGo,
       "package p\ntype S struct{}\ntype A = int\n",
       {{"S", K::kStruct, 2, 5, ""}, {"A", K::kType, 3, 5, ""}},
       {}},
      {"go receivers",
       Lang::kGo,
       "package p\nfunc (s *Server) Run() { pkg.Func() }\nfunc (l *List[T]) Len() int { return 0 "
       "}\n",
       {{"Run", K::kMethod, 2, 17, "Server"}, {"Len", K::kMethod, 3, 18, "List"}},
       {{"Func", "Run", 2}}},
      {"go const block",
       Lang::kGo,
       "package p\nconst (\n\tA = iota\n\tB\n)\n",
       {{"A", K::kConst, 3, 1, ""}, {"B", K::kConst, 4, 1, ""}},
       {}},
      {"cpp pointer return and qualified method",
       Lang::kCpp,
       "int *make() { return 0; }\nvoid Widget::draw() {\n  ns::f();\n}\nstruct Fwd;\n",
       {{"make", K::kFn, 1, 5, ""}, {"draw", K::kFn, 2, 13, ""}},
       {{"f", "draw", 3}}},
      {"cpp destructor is the caller name",
       Lang::kCpp,
       "Widget::~Widget() { release(); }\n",
       {{"~Widget", K::kFn, 1, 8, ""}},
       {{"release", "~Widget", 1}}},
      {"cpp template function caller",
       Lang::kCpp,
       "template <> void swap<int>(int& a) { use(a); }\n",
       {},
       {{"use", "swap", 1}}},
      {"cpp calls in macro bodies belong to no function",
       Lang::kCpp,
       "#define MOCK_IMPL(T) \\\n  int get() { \\\r\n    return Adjuster<T>::Adjust(*this) \\\n"
       "        .run(x); \\\n  }\n#define PLAIN 1\n#define CALL(x) helper(x)\n"
       "void f() { CALL(1); }\n",
       {{"f", K::kFn, 8, 5, ""}},
       {{"Adjust", "", 3}, {"run", "", 4}, {"helper", "", 7}, {"CALL", "f", 8}}},
      {"syntax errors are not rejected",
       Lang::kPython,
       "def ok():\n    pass\n)))) def (\nx(\n",
       {{"ok", K::kFn, 1, 4, ""}},
       {}},
      {"a callee missing from the source is dropped",
       Lang::kPython,
       "a.(x)\nb()\n",
       {},
       {{"b", "", 2}}},
      {"a called literal spanning lines is no callee",
       Lang::kTsJs,
       "(function () {\n  run();\n})();\nhandlers[0]();\n",
       {},
       {{"run", "", 2}, {"handlers[0]", "", 4}}},
      {"two calls on one line keep their order",
       Lang::kPython,
       "def f():\n    b(); a()\n",
       {{"f", K::kFn, 1, 4, ""}},
       {{"b", "f", 2}, {"a", "f", 2}}},
  };
  for (const SnippetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the symbol and the call lists must match exactly, so an extra or missing record fails
    // just as a wrong field does.
    SymbolsAndCalls got = extract(c.lang, c.content);
    EXPECT_EQ(show_all(got.symbols), show_all(c.symbols));
    EXPECT_EQ(show_all(got.calls), show_all(c.calls));
  }
}

// A call is recorded on the line of the called name: in a chain that spans lines, each call is on
// its own line, not on the line where the chained expression starts.
TEST(Extract, CallsOnChainedLinesTakeTheLineOfTheName) {
  // The expected calls are kept as rendered strings, which is enough here because only callee,
  // caller and line matter.
  struct Case {
    std::string_view name;
    Lang lang;
    std::string content;
    std::vector<std::string> calls;  // as show() writes them, in line order
  };
  const Case cases[] = {
      {"java builder chain",
       Lang::kJava,
       "class E {\n  boolean eq(Object o) {\n    return new EqualsBuilder()\n"
       "        .append(a, o)\n        .append(b, o)\n        .isEquals();\n  }\n}\n",
       {"EqualsBuilder <- eq @3", "append <- eq @4", "append <- eq @5", "isEquals <- eq @6"}},
      {"typescript promise chain",
       Lang::kTsJs,
       "function load() {\n  return fetch(url)\n    .then(parse)\n    .catch(report);\n}\n",
       {"fetch <- load @2", "then <- load @3", "catch <- load @4"}},
      {"python method chain",
       Lang::kPython,
       "def q(db):\n    return (db.query(User)\n        .filter(x)\n        .all())\n",
       {"query <- q @2", "filter <- q @3", "all <- q @4"}},
      {"go chain",
       Lang::kGo,
       "package p\n\nfunc f() {\n\tb.New().\n\t\tWith(x).\n\t\tDo()\n}\n",
       {"New <- f @4", "With <- f @5", "Do <- f @6"}},
      {"rust iterator chain",
       Lang::kRust,
       "fn f() {\n    v.iter()\n        .map(g)\n        .collect::<Vec<_>>();\n}\n",
       {"iter <- f @2", "map <- f @3", "collect <- f @4"}},
      {"c++ chain through arrows",
       Lang::kCpp,
       "void f() {\n  a->b()\n    ->c();\n}\n",
       {"b <- f @2", "c <- f @3"}},
      {"a call whose arguments span lines stays on its name's line",
       Lang::kPython,
       "def f():\n    g(\n        1,\n    )\n",
       {"g <- f @2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Only the calls are compared, with the order checked by vector equality, so the ties and line
    // sort both count.
    for (const CallRec& r : extract(c.lang, c.content).calls) got.push_back(show(r));
    EXPECT_EQ(got, c.calls);
  }
}

// Calls in macro bodies come from a parse of the bodies alone, lines kept: what lies between them
// (code, comments, blank lines, other line ends) must not change what their parse finds, nor
// may a body that leaves a comment, string or parenthesis open reach into the next one.
TEST(Extract, MacroBodyCallsAmongOtherLines) {
  // Every call in these C++ texts either comes from a #define body (with no caller) or from
  // ordinary code (with its enclosing function), all through Lang::kCpp.
  struct Case {
    std::string_view name;
    std::string content;
    std::vector<std::string> calls;  // as show() writes them
  };
  const Case cases[] = {
      {"a body ending in a line comment",
       "#define A(x) first(x) // note\n#define B(x) second(x)\n",
       {"first <-  @1", "second <-  @2"}},
      {"bodies apart, code and blank lines between",
       "#define A f1(1)\n\n\nint g() { return h(); }\n   \n\t\n#define B f2(2)\n",
       {"f1 <-  @1", "h <- g @4", "f2 <-  @7"}},
      {"CRLF line ends",
       "#define A(x) f1(x)\r\n#define B(x) \\\r\n  f2(x)\r\nvoid g() { h(); }\r\n",
       {"f1 <-  @1", "f2 <-  @3", "h <- g @4"}},
      {"unbalanced bodies",
       "#define OPEN(x) call_a(x, (\n#define CLOSE ) ) call_b(1)\n\n#define NEXT call_c()\n",
       {"call_b <-  @2", "call_c <-  @4"}},
      {"unbalanced bodies far apart",
       "#define OPEN(x) call_a(x, (\n" + std::string(3000, ' ') + "\nint v = w(1);\n" +
           std::string(40, '\n') + "#define CLOSE ) ) call_b(1) call_d(\n#define NEXT call_c()\n",
       {"w <-  @3", "call_b <-  @44", "call_c <-  @45"}},
      {"the last line without a line end", "int x;\n#define LAST(x) tail(x)", {"tail <-  @2"}},
      {"block comments between bodies",
       "#define A f1(1) /* c */\n/* long\n   comment */\n#define B f2(2)\n",
       {"f1 <-  @1", "f2 <-  @4"}},
      {"a raw string opened in a body",
       "#define R R\"(x\n#define S f2(2) )\"\n\n#define T f3(3)\n",
       {"f3 <-  @4"}},
      {"a string left open in a body",
       "#define Q(x) f1(\"abc\n   \n#define W f2(2)\n",
       {"f2 <-  @3"}},
      {"a body on the first line, an indented directive",
       "#define A f0()\n  #  define B(x) f1(x)\n",
       {"f0 <-  @1", "f1 <-  @2"}},
      {"bodies in conditional blocks in a namespace",
       "namespace n {\n#if X\n#define A(x) f1(x)\n#else\n#define A(x) f2(x)\n#endif\n"
       "void g() { A(1); }\n}\n",
       {"f1 <-  @3", "f2 <-  @5", "A <- g @7"}},
      {"continued lines with trailing blanks",
       "#define M(x) do { \\\n    f1(x);   \\\n    f2(x); \\\n  } while (0)\nint y = f3(2);\n",
       {"f1 <-  @2", "f2 <-  @3", "f3 <-  @5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // All cases go through the C++ grammar, whose query captures the macro bodies that
    // add_macro_body_calls parses again.
    for (const CallRec& r : extract(Lang::kCpp, c.content).calls) got.push_back(show(r));
    EXPECT_EQ(got, c.calls);
  }
}

// The C++ (and C) definition forms beyond plain `T name(...) {`: each case names its example.
TEST(Extract, CppDefinitionForms) {
  // Each case pairs a declaration form, written as its example, with a snippet and the symbols
  // expected from it.
  struct Case {
    std::string_view example;
    std::string_view content;
    std::vector<std::string> symbols;  // name, kind, line:col, [container] as show() writes them
  };
  // The forms include pointer and reference returns, qualified out-of-class names, annotation
  // macros placed between the parameter list and the body or between `class` and the name, and
  // destructors. The last case expects a macro call followed by a body, such as `TEST(Suite, Case)
  // {`, to be reported under the macro's own name at column 0.
  const Case cases[] = {
      {"Iterator* NewIterator(const Options& o) {",
       "class Db {\n  Iterator* NewIterator(const Options& o) { return 0; }\n};\n",
       {"Db Class 1:6 []", "NewIterator Fn 2:12 [Db]"}},
      {"Output* current_output() { ... }",
       "struct S {\n  Output* current_output() { return o_; }\n};\n",
       {"S Struct 1:7 []", "current_output Fn 2:10 [S]"}},
      {"const Foo& get() const {",
       "class C {\n  const Foo& get() const { return f_; }\n};\n",
       {"C Class 1:6 []", "get Fn 2:13 [C]"}},
      {"Foo& Registry::instance() {",
       "Foo& Registry::instance() {\n  return r;\n}\n",
       {"instance Fn 1:15 []"}},
      {"static const char* const* Names() {",
       "class N {\n  static const char* const* Names() { return 0; }\n};\n",
       {"N Class 1:6 []", "Names Fn 2:28 [N]"}},
      {"char **split(const char *s) {  (C)",
       "char **split(const char *s) {\n  return 0;\n}\n",
       {"split Fn 1:7 []"}},
      {"T** Pool::slots() {", "T** Pool::slots() { return s_; }\n", {"slots Fn 1:10 []"}},
      {"void AssertHeld() ASSERT_EXCLUSIVE_LOCK() {}",
       "class Mu {\n  void AssertHeld() ASSERT_EXCLUSIVE_LOCK() {}\n};\n",
       {"Mu Class 1:6 []", "AssertHeld Fn 2:7 [Mu]"}},
      {"void Remove(const std::string& f) REQUIRES(mu_) {",
       "class Db {\n  void Remove(const std::string& f) REQUIRES(mu_) {\n    x();\n  }\n};\n",
       {"Db Class 1:6 []", "Remove Fn 2:7 [Db]"}},
      {"void DB::Remove(...)\\n    EXCLUSIVE_LOCKS_REQUIRED(mu_) {",
       "void DB::Remove(const std::string& f)\n    EXCLUSIVE_LOCKS_REQUIRED(mu_) {\n  x();\n}\n",
       {"Remove Fn 1:9 []"}},
      {"void Lock() EXCLUSIVE_LOCK_FUNCTION(mu_) { ... }",
       "void Lock() EXCLUSIVE_LOCK_FUNCTION(mu_) { y(); }\n",
       {"Lock Fn 1:5 []"}},
      {"static int Helper(int a) NO_THREAD_SAFETY_ANALYSIS {",
       "static int Helper(int a) NO_THREAD_SAFETY_ANALYSIS {\n  return a;\n}\n",
       {"Helper Fn 1:11 []"}},
      {"class API_EXPORT Widget {",
       "class API_EXPORT Widget : public Base {\n public:\n  Widget();\n"
       "  int Size() const { return n_; }\n};\n",
       {"Widget Class 1:17 []", "Size Fn 4:6 [Widget]"}},
      {"struct DLL_PUBLIC Point {",
       "struct DLL_PUBLIC Point { int x; };\n",
       {"Point Struct 1:18 []"}},
      {"~Widget() {",
       "class Widget {\n  ~Widget() { free(); }\n};\n",
       {"Widget Class 1:6 []", "~Widget Fn 2:2 [Widget]"}},
      {"A macro call with a body is not renamed",
       "TEST(Suite, Case) {\n  run();\n}\n",
       {"TEST Fn 1:0 []"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    std::vector<std::string> got;
    // Only symbols are checked. Calls such as `x()` or `free()` inside these bodies are not what
    // this test is about.
    for (const SymbolRec& s : extract(Lang::kCpp, c.content).symbols) got.push_back(show(s));
    EXPECT_EQ(got, c.symbols);
  }
}

TEST(Extract, InvalidUtf8OnlyAffectsTexts) {
  // The callee of a called function literal is the literal's text, here with an invalid byte.
  SymbolsAndCalls got =
      extract(Lang::kGo, "package p\nfunc caf\xe9() {}\nfunc g() { func() { /* \xff */ }() }\n");
  // `caf\xe9` is not valid UTF-8, yet both functions are still found. Only g's name is asserted,
  // since the first name's text is not what this test checks.
  ASSERT_EQ(got.symbols.size(), 2u);
  EXPECT_EQ(got.symbols[1].name, "g");
  ASSERT_EQ(got.calls.size(), 1u);
  // The called literal stays on one line, so it is kept as a callee whose text is the literal
  // itself. The invalid byte 0xFF comes back as the UTF-8 replacement character EF BF BD, while
  // the caller is still g.
  EXPECT_EQ(got.calls[0].callee, "func() { /* \xEF\xBF\xBD */ }");
  EXPECT_EQ(got.calls[0].caller, "g");
}

// Checks the ordering promise of SymbolsAndCalls on every fixture: line numbers never decrease,
// whatever order the query produced the matches in.
TEST(Extract, SortedByLine) {
  for (const char* file :
       {"sample.rs", "sample.py", "sample.go", "sample.tsx", "Sample.java", "sample.cpp"}) {
    SCOPED_TRACE(file);
    std::string content = read_testdata(file);
    // Here the language comes from the file name, unlike the fixture test, which states it.
    SymbolsAndCalls got = extract(lang_from_path(file), content);
    for (size_t i = 1; i < got.symbols.size(); ++i) {
      EXPECT_LE(got.symbols[i - 1].line, got.symbols[i].line);
    }
    for (size_t i = 1; i < got.calls.size(); ++i) {
      EXPECT_LE(got.calls[i - 1].line, got.calls[i].line);
    }
  }
}

// The reference results are taken on this thread first. Six threads then run twenty extractions
// each of two languages at once, and each must match them field for field.
TEST(Extract, ConcurrentCallsAgree) {
  std::string rust = read_testdata("sample.rs");
  std::string cpp = read_testdata("sample.cpp");
  SymbolsAndCalls want_rust = extract(Lang::kRust, rust);
  SymbolsAndCalls want_cpp = extract(Lang::kCpp, cpp);
  std::vector<std::thread> threads;
  // A vector of int rather than of bool, so that each thread writes its own separate element:
  // vector<bool> packs its elements into shared words, and concurrent writes to neighbours would
  // race.
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int i = 0; i < 20; ++i) {
        SymbolsAndCalls r = extract(Lang::kRust, rust);
        SymbolsAndCalls c = extract(Lang::kCpp, cpp);
        // `same` stays false after the first difference, so one mismatch in any of the twenty
        // rounds fails that thread.
        same = same && r.symbols == want_rust.symbols && r.calls == want_rust.calls &&
               c.symbols == want_cpp.symbols && c.calls == want_cpp.calls;
      }
      ok[t] = same;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int v : ok) EXPECT_TRUE(v);
}

// A large file (its calls are collected on a thread of their own, from 256 KiB on) gives what
// its parts give alone, line numbers shifted: definitions, calls with their callers, and the
// calls in macro bodies (which take a parse of their own on that thread).
TEST(Extract, LargeFileGivesWhatItsPartsGive) {
  // The part holds a macro definition, a namespace with a struct whose method makes a call, and a
  // function with calls, one of them through the macro. Each extraction alone gives four symbols
  // and five calls, which the asserts below guard.
  const std::string part =
      "#define WRAP(x) wrapped(x)\n"
      "namespace ns {\n"
      "struct Box { int get() const { return peek(); } };\n"
      "int run(int x) {\n"
      "  if (x > 0) return step(x) + helper(x - 1);\n"
      "  return WRAP(x);\n"
      "}\n"
      "}  // namespace ns\n";
  const uint32_t part_lines = 8;
  // Parsed alone the part is far below 256 KiB, so this result comes from the single combined walk
  // that serves as the reference.
  SymbolsAndCalls alone = extract(Lang::kCpp, part);
  ASSERT_EQ(alone.symbols.size(), 4u) << show_all(alone.symbols);
  ASSERT_EQ(alone.calls.size(), 5u) << show_all(alone.calls);
  std::string big;
  SymbolsAndCalls want;
  // Copies are added until the text reaches 300 KiB, above the 256 KiB size at which extract
  // collects calls on a thread of its own. `lines` holds the shift for the copy being added.
  for (uint32_t lines = 0; big.size() < (300u << 10); lines += part_lines) {
    big += part;
    // Taken by value so the shifted copy can be moved into `want` while `alone` stays unchanged
    // for the next round.
    for (SymbolRec s : alone.symbols) {
      s.line += lines;
      want.symbols.push_back(std::move(s));
    }
    for (CallRec c : alone.calls) {
      c.line += lines;
      want.calls.push_back(std::move(c));
    }
  }
  // The big text takes the threaded path, including the second parse of the macro bodies on that
  // thread, and must reproduce every shifted record in order.
  SymbolsAndCalls got = extract(Lang::kCpp, big);
  EXPECT_EQ(show_all(got.symbols), show_all(want.symbols));
  EXPECT_EQ(show_all(got.calls), show_all(want.calls));
}

// TypeScript proper is parsed with its own grammar: in TSX an angle-bracket cast opens a JSX
// element, and the broken parse loses the definitions around it and after it. Files that may
// hold JSX keep the TSX grammar.
TEST(Extract, TypeScriptCastsKeepTheirDefinitions) {
  // A path picks the grammar: the file is parsed with TypeScript's own grammar or with TSX,
  // depending on its name.
  struct Case {
    std::string_view name;
    std::string path;
    std::string file;
    std::vector<std::string> symbols;
  };
  const Case cases[] = {
      {"cast in a function",
       "src/server.ts",
       "export function connect(server: unknown) {\n"
       "  const r = <Foo>server;\n"
       "  if (r.ready) {\n"
       "    return r.port;\n"
       "  }\n"
       "  return 0;\n"
       "}\n"
       "export function after() {}\n"
       "function last() {}\n",
       {"connect Fn 1:16 []", "after Fn 8:16 []", "last Fn 9:9 []"}},
      {"cast in a method",
       "lib/client.mts",
       "class Client {\n"
       "  start(s: unknown) {\n"
       "    const m = <Settings>s;\n"
       "    if (m) { return m; }\n"
       "  }\n"
       "  stop() {}\n"
       "}\n"
       "function tail() {}\n",
       {"Client Class 1:6 []", "start Method 2:2 [Client]", "stop Method 6:2 [Client]",
        "tail Fn 8:9 []"}},
      {"cast in a class body",
       "Monitor.CTS",
       "export class SettingMonitor {\n"
       "  private readonly value = <Setting>defaults;\n"
       "  run() {}\n"
       "}\n"
       "export const LIMIT = 3;\n",
       {"SettingMonitor Class 1:13 []", "run Method 3:2 [SettingMonitor]", "LIMIT Const 5:13 []"}},
      {"JSX in a .tsx file",
       "ui/view.tsx",
       "function App() {\n"
       "  return <div>{title}</div>;\n"
       "}\n"
       "function after() {}\n",
       {"App Fn 1:9 []", "after Fn 4:9 []"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The paths cover .ts, .mts, an upper-case .CTS and .tsx, and each must map to the TsJs
    // language before the grammar choice is tested.
    ASSERT_EQ(lang_from_path(c.path), Lang::kTsJs);
    // The three-argument overload passes the path, so a cast like `<Foo>server` in a .ts file is
    // read as a cast, and the definitions after it survive.
    SymbolsAndCalls got = extract(Lang::kTsJs, c.path, c.file);
    std::vector<std::string> shown;
    for (const SymbolRec& r : got.symbols) shown.push_back(show(r));
    EXPECT_EQ(shown, c.symbols);
    std::vector<std::string> outlined;
    // The outline must see the same grammar choice, so its item names are compared with the symbol
    // names, in the same order.
    for (const OutlineItem& o : outline(Lang::kTsJs, c.path, c.file)) outlined.push_back(o.name);
    std::vector<std::string> names;
    for (const SymbolRec& r : got.symbols) names.push_back(r.name);
    EXPECT_EQ(outlined, names);
  }
}

}  // namespace
}  // namespace korvane::symbols
