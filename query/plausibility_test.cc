/*
 * Table-driven tests fix how the call-site plausibility helpers behave. trailing_ident takes the
 * identifier that ends a stretch of text, is_library_word checks a fixed word table, and
 * definition_head cuts a definition's head from the text that starts at its line. add_definition
 * fills a RootShape from each definition's name, path, language, container and signature,
 * collecting qualifiers, a method flag and a lost-scope flag. site_plausible and lang_plausible
 * then judge a call-site line or a language against that shape. Every test builds its own shapes,
 * so no state passes between cases.
 */
#include "query/plausibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::query {
namespace {

// The expected result is the identifier at the end of the text, after trailing whitespace, with
// whole bracket groups skipped to the left: "grid[a[0]][1]" drops "[1]" and "[a[0]]" and yields
// "grid". The identifier is cut at the first character on its left that cannot belong to one, so
// both "a.b" and "a-b" give "b". The result is empty if the text ends in a quote, in an unmatched
// or mismatched bracket, or in a group with nothing before it, as in "(a + b)".
TEST(TrailingIdentTest, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"items[i]", "items"},
      {"load(cfg)", "load"},
      {"a.b", "b"},
      {"(a + b)", ""},
      {"", ""},
      {"   ", ""},
      {"x  \t", "x"},
      {"make()", "make"},
      {"f(g(h(1)))", "f"},
      {"grid[a[0]][1]", "grid"},
      {"call(x)[2] ", "call"},              // groups of both kinds, one after the other
      {"broken)", ""},                      // no matching bracket
      {"a(]", ""},                          // '[' and ')' do not pair
      {"self.caf\xC3\xA9", "caf\xC3\xA9"},  // Unicode letters belong to the identifier
      {"x = \xE2\x80\x83value", "value"},
      {"n_2", "n_2"},
      {"a-b", "b"},
      {"\"str\"", ""},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the input to any failure message, so a failing row of the table can be
    // told apart from the others.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trailing_ident(c.text), c.want);
  }
}

// Matches must be exact and case-sensitive. "JSON" and "Math" are in the table but "Json" and
// "MATH" are not. "os_" matches while "math_" does not, and "collection" fails although it is a
// prefix of "collections", so no trimming or prefix match is expected.
TEST(LibraryWordTest, TableIsExactAndCaseSensitive) {
  for (std::string_view w : {"re", "os_", "JSON", "Math", "serde_json", "collections", "console",
                             "threading", "window", "errors", "context"}) {
    EXPECT_TRUE(is_library_word(w)) << w;
  }
  for (std::string_view w : {"", "Json", "math_", "MATH", "collection", "parser", "self"}) {
    EXPECT_FALSE(is_library_word(w)) << w;
  }
}

// Expected qualifiers are listed in sorted byte order without duplicates. They come from the
// container, every folder on the path and the file stem with only its last extension cut, so
// "archive.tar.gz" gives "archive.tar" and ".hidden" stays whole. The rows show that the stems
// mod, main, lib, index and __init__ add nothing, and neither does the nameless folder before a
// leading "/".
TEST(RootShapeTest, AddDefinition) {
  struct Case {
    std::string_view name;
    std::string_view path;
    Lang lang;
    // For Rust, only the last container segment that is not the definition's own name counts:
    // "crate::shapes::Parser" gives "Parser" and "Core::set_pos" gives "Core". For C++, every
    // segment is a qualifier.
    std::string_view container;
    std::string_view signature;
    std::vector<std::string> qualifiers;
    // Expected true in these cases: a self or cls first parameter in Python; a Rust self receiver,
    // matched by prefix even after generics, lifetimes or a visibility's parentheses; a Go
    // receiver; an indented TypeScript member of a container; and in C++ a container, an indented
    // definition or an out-of-line class qualifier.
    bool method;
  };
  // For an out-of-line C++ definition, only the scope right before the name is taken, with its
  // template arguments dropped. "Box<std::pair<K, V>>::get" gives "Box", but
  // "Box<T>::other::get<U>" gives "other" alone.
  const Case cases[] = {
      {"parse",
       "src/parser.py",
       Lang::kPython,
       "Parser",
       "    def parse(self, x):",
       {"Parser", "parser", "src"},
       true},
      {"load",
       "lib/cfg.py",
       Lang::kPython,
       "Config",
       "def load(cls):",
       {"Config", "cfg", "lib"},
       true},
      {"free", "tools.py", Lang::kPython, "", "def free(x):", {"tools"}, false},
      {"compute",
       "src/util/mod.rs",
       Lang::kRust,
       "",
       "pub fn compute() -> u32 {",
       {"src", "util"},
       false},
      {"len",
       "src/vec.rs",
       Lang::kRust,
       "Vec",
       "fn len(&self) -> usize",
       {"Vec", "src", "vec"},
       true},
      {"push",
       "src/vec.rs",
       Lang::kRust,
       "Vec",
       "fn push( &mut self, x: T)",
       {"Vec", "src", "vec"},
       true},
      {"take", "src/vec.rs", Lang::kRust, "", "fn take(mut self)", {"src", "vec"}, true},
      // Only the prefix counts: a parameter named selfish is taken for a receiver.
      {"odd", "src/a.rs", Lang::kRust, "", "fn odd(selfish: u8)", {"a", "src"}, true},
      {"new",
       "src/lib.rs",
       Lang::kRust,
       "crate::shapes::Parser",
       "fn new() -> Self",
       {"Parser", "src"},
       false},
      // The last segment equal to the name is passed over; empty segments too.
      {"Parser", "src/main.rs", Lang::kRust, "Parser::Parser::", "fn Parser()", {"src"}, false},
      {"Serve", "server.go", Lang::kGo, "", "func (s *Server) Serve() error", {"server"}, true},
      {"Run", "cmd/main.go", Lang::kGo, "", "func Run() error", {"cmd"}, false},
      {"get", "src/index.ts", Lang::kTsJs, "Store", "  get(key) {", {"Store", "src"}, true},
      {"init", "__init__.py", Lang::kPython, "", "def init():", {}, false},  // no folder
      {"run", "/main.rs", Lang::kRust, "", "fn run()", {}, false},  // the folder has no name
      {"x", "pkg/.hidden", Lang::kRust, "", "fn x()", {".hidden", "pkg"}, false},
      {"y", "pkg/archive.tar.gz", Lang::kRust, "", "fn y()", {"archive.tar", "pkg"}, false},
      {"z", "Makefile", Lang::kUnknown, "", "z:", {"Makefile"}, false},
      // The parameter list is the one after the name, not a visibility's parentheses.
      {"set_pos",
       "src/core.rs",
       Lang::kRust,
       "Core::set_pos",
       "    pub(crate) fn set_pos(&mut self, pos: usize) {",
       {"Core", "core", "src"},
       true},
      {"up", "src/a.rs", Lang::kRust, "", "pub(super) fn up(&self) {", {"a", "src"}, true},
      {"deep", "src/a.rs", Lang::kRust, "", "pub(in crate::x) fn deep(self)", {"a", "src"}, true},
      {"fresh",
       "src/a.rs",
       Lang::kRust,
       "",
       "pub(crate) fn fresh(pos: usize)",
       {"a", "src"},
       false},
      {"gen",
       "src/a.rs",
       Lang::kRust,
       "",
       "fn gen<T: Fn() -> u8>(&self, t: T)",
       {"a", "src"},
       true},
      {"life",
       "src/a.rs",
       Lang::kRust,
       "",
       "fn life<'a>(&'a mut self) -> &'a u8",
       {"a", "src"},
       true},
      // Parameter lists that begin on a later line.
      {"sink_break_context",
       "src/sink.rs",
       Lang::kRust,
       "",
       "    fn sink_break_context(\n        &mut self,\n        upto: usize,",
       {"sink", "src"},
       true},
      {"async_to_sync",
       "src/flask/app.py",
       Lang::kPython,
       "Flask",
       "    def async_to_sync(\n        self, func",
       {"Flask", "app", "flask", "src"},
       true},
      {"typed", "m.py", Lang::kPython, "", "def typed[T](\n    cls, x: T", {"m"}, true},
      // Every folder on the path is a package that may qualify a call: a Go package's folder,
      // a Python package that re-exports the definition.
      {"StaticStreamWindowSize",
       "grpc/server.go",
       Lang::kGo,
       "",
       "func StaticStreamWindowSize(s int32) ServerOption {",
       {"grpc", "server"},
       false},
      // C++: every container segment qualifies, the enclosing namespace of a scope the
      // grammar got wrong included; indented definitions without a container may be members.
      {"AddGlobalTestEnvironment",
       "gtest/gtest.h",
       Lang::kCpp,
       "testing::GoogleTestFailureException",
       "inline Environment* AddGlobalTestEnvironment(Environment* env) {",
       {"GoogleTestFailureException", "gtest", "testing"},
       true},
      {"do_pos_format",
       "bits/locale_facets_nonio.h",
       Lang::kCpp,
       "",
       "      do_pos_format() const",
       {"bits", "locale_facets_nonio"},
       true},
      {"helper", "src/a.cc", Lang::kCpp, "", "int helper(int x) {", {"a", "src"}, false},
      // Out of line: qualified by its class, which may be a template's.
      {"SetParameters",
       "test/death_test.cc",
       Lang::kCpp,
       "",
       "void MockDeathTestFactory::SetParameters(bool create,",
       {"MockDeathTestFactory", "death_test", "test"},
       true},
      {"get", "box.h", Lang::kCpp, "", "T& Box<std::pair<K, V>>::get() {", {"Box", "box"}, true},
      {"get", "box.h", Lang::kCpp, "", "T& Box<T>::other::get<U>(U u) {", {"box", "other"}, true},
      {"helper", "src/a.rs", Lang::kRust, "m::n", "  fn helper(x: u8) {", {"a", "n", "src"}, false},
      // A TypeScript folder whose index re-exports the definition.
      {"_coercedNumber",
       "v4/core/api.ts",
       Lang::kTsJs,
       "",
       "export function _coercedNumber<T extends schemas.$ZodNumber>(",
       {"api", "core", "v4"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::string(c.path));
    RootShape shape;
    shape.add_definition(c.name, c.path, c.lang, c.container, c.signature);
    // The qualifiers are copied into a vector so that both their order and their contents are
    // compared with the row.
    EXPECT_EQ(std::vector<std::string>(shape.qualifiers.begin(), shape.qualifiers.end()),
              c.qualifiers);
    EXPECT_EQ(shape.method, c.method);
    EXPECT_FALSE(shape.open);
  }
}

// The file text passed last supplies the Go package clause. "yaml" from "package yaml" joins the
// folders "gopkg.in" and "yaml.v3" and the stem "decode", and the build line and comments before
// the clause are passed over.
TEST(RootShapeTest, GoPackageClauseIsAQualifier) {
  RootShape shape;
  shape.add_definition("Unmarshal", "gopkg.in/yaml.v3/decode.go", Lang::kGo, "",
                       "func Unmarshal(in []byte) error {",
                       "//go:build !js\n\n// Package yaml ...\npackage yaml // import\n\nfunc x()");
  EXPECT_EQ(std::vector<std::string>(shape.qualifiers.begin(), shape.qualifiers.end()),
            (std::vector<std::string>{"decode", "gopkg.in", "yaml", "yaml.v3"}));
}

// The expected head runs from the definition's line until the parameter list has begun. That is
// the first line when the list opens there with content or closes at once; otherwise the head runs
// through the lines after "(" up to the first one that is not blank. Carriage returns are dropped.
// When the name is missing or is never followed by "(", as in "class A:", the text is kept whole,
// trailing newline included.
TEST(DefinitionHeadTest, TakesLinesUntilTheParametersBegin) {
  struct Case {
    std::string_view from_line;
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"def f(self):\n    pass\n", "f", "def f(self):"},
      {"def f(\r\n        self, x\r\n):\n", "f", "def f(\n        self, x"},
      {"def f(\n\n    self", "f", "def f(\n\n    self"},
      {"pub(crate) fn g(\n    &self)", "g", "pub(crate) fn g(\n    &self)"},
      {"fn h()\nfn other()", "h", "fn h()"},
      {"class A:\n    x = 1\n", "A", "class A:\n    x = 1\n"},
      {"last line", "f", "last line"},
      {"", "f", ""},
      {"a\xff"
       "b(x)\n",
       "b",
       "a\xEF\xBF\xBD"
       "b(x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from_line));
    EXPECT_EQ(definition_head(c.from_line, c.name), c.want);
  }
  // At most kHeadLines lines.
  std::string open = "def f(\n";
  for (int i = 0; i < 30; ++i) open += "\n";
  // Thirty blank lines after an open "(" are cut to kHeadLines lines: "def f(" and kHeadLines - 1
  // empty ones, joined by newlines.
  EXPECT_EQ(definition_head(open, "f"), "def f(" + std::string(kHeadLines - 1, '\n'));
}

// A later definition without a receiver leaves the flag set by the earlier one, and the stems "a"
// and "b" of the two files make two qualifiers.
TEST(RootShapeTest, MethodFlagIsNeverCleared) {
  RootShape shape;
  shape.add_definition("len", "a.rs", Lang::kRust, "", "fn len(&self)");
  shape.add_definition("len", "b.rs", Lang::kRust, "", "fn len(x: u8)");
  EXPECT_TRUE(shape.method);
  EXPECT_EQ(shape.qualifiers.size(), 2u);
}

struct SiteCase {
  std::string_view line;
  bool want;
};

void expect_sites(std::string_view name, const RootShape& shape,
                  std::initializer_list<SiteCase> cases) {
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(site_plausible(c.line, name, shape), c.want);
  }
}

// The receiver before ".parse(" is judged. A qualifier, the module word "parser", self under the
// method flag, or a bracketed receiver (which gives an empty identifier) passes. A library word,
// an all-caps constant or another capitalized type name fails. Lines with no call form or no left
// boundary are not judged and pass. When the name occurs twice on a line, one passing occurrence
// is enough.
TEST(SitePlausibleTest, MethodOfATypeInPython) {
  RootShape shape;
  shape.add_definition("parse", "parser.py", Lang::kPython, "Parser", "def parse(self, x):");
  expect_sites("parse", shape,
               {
                   {"y = Parser.parse(x)", true},     // qualifier Parser
                   {"y = parser.parse(x)", true},     // module word; "parser(" is not a call form
                   {"return self.parse(x)", true},    // method flag
                   {"v = (a + b).parse()", true},     // receiver in brackets: empty
                   {"y = reparse(x)", true},          // no left boundary: nothing judged
                   {"# we parse things here", true},  // never in call form
                   {"parse(x)", true},                // at position 0
                   {".parse(x)", true},               // at position 1
                   {"y = json.parse(x)", false},      // library word
                   {"y = CONFIG.parse(x)", false},    // constant
                   {"y = Other.parse(x)", false},     // type name
                   {"y = Other.parse(x) or self.parse(x)", true},  // a later occurrence passes
                   {"y = obj?.parse(x)", true},                    // variable receiver, method flag
                   {"y = ptr->parse(x)", true},
                   {"y = JSON->parse(x)", false},
               });
}

// Without the method flag, a path prefix of crate, self, super, Self or nothing passes, as does
// the folder qualifier util. A turbofish or a macro "!" after the name still counts as a call. A
// dot receiver fails, even a call result like make(), and "other::" fails as an unknown qualifier.
TEST(SitePlausibleTest, FreeFunctionInRustModule) {
  RootShape shape;
  shape.add_definition("compute", "src/util/mod.rs", Lang::kRust, "", "pub fn compute() {");
  expect_sites("compute", shape,
               {
                   {"    let v = util::compute();", true},
                   {"compute()", true},
                   {"    let v = compute();", true},  // plain call
                   {"    crate::compute();", true},
                   {"    self::compute();", true},
                   {"    super::compute();", true},
                   {"    Self::compute();", true},
                   {"    ::compute();", true},  // nothing before "::"
                   {"    let v = compute::<u8>();", true},
                   {"    compute!(x);", true},
                   {"    other::compute();", false},
                   {"    x.compute();", false},
                   {"    make().compute();", false},  // receiver make, before the group
                   {"    let f = compute;", true},    // not a call form
                   {"    recompute();", true},
               });
}

// The stem "server" qualifies, the method flag from the Go receiver lets the unknown variable srv
// through, and "http" is rejected as a library word.
TEST(SitePlausibleTest, QualifierAfterPathAndGo) {
  RootShape shape;
  shape.add_definition("Serve", "net/server.go", Lang::kGo, "", "func (s *Server) Serve() error {");
  expect_sites("Serve", shape,
               {
                   {"\tserver.Serve()", true},     // module word
                   {"\tsrv.Serve()", true},        // receiver method
                   {"\thttp.Serve(l, h)", false},  // library word
               });
}

// For a method, a receiver that is a call result passes, with or without a space before the dot.
// In C++ every container segment qualifies, so "internal::" passes. An all-caps scope before "::"
// passes as a macro's namespace, yet an all-caps receiver before "." fails as a constant. The
// TypeScript free function below is qualified by its stem and its folders, also at the end of a
// chain like "z.core". A call result fails as its receiver.
TEST(SitePlausibleTest, CallResultsMacroNamespacesAndFolders) {
  RootShape cpp;
  cpp.add_definition("RetiresOnSaturation", "gmock/gmock-spec-builders.h", Lang::kCpp,
                     "testing::internal::TypedExpectation",
                     "  TypedExpectation& RetiresOnSaturation() {");
  expect_sites("RetiresOnSaturation", cpp,
               {
                   {"  EXPECT_CALL(foo_, Bar2(_, _)).RetiresOnSaturation();", true},
                   {"  EXPECT_CALL(foo_, Bar2(_, _)) .RetiresOnSaturation();", true},
                   {"  MOCK_OBJ.RetiresOnSaturation();", false},        // a constant
                   {"  Other(x).RetiresOnSaturation();", true},         // a constructed value
                   {"  Other.RetiresOnSaturation();", false},           // a type
                   {"  internal::RetiresOnSaturation();", true},        // an outer namespace
                   {"  _GLIBCXX_STD_A::RetiresOnSaturation();", true},  // a macro's namespace
                   {"  other::RetiresOnSaturation();", false},
               });
  RootShape go;
  go.add_definition("findTypeForKey", "internal/language/language.go", Lang::kGo, "Tag",
                    "func (t Tag) findTypeForKey(key string) (start int) {");
  expect_sites("findTypeForKey", go,
               {
                   {"	s, e := Make(tt.in).findTypeForKey(tt.key)", true},  // a function's result
                   {"	s, e := Other.findTypeForKey(tt.key)", false},
                   {"	s, e := DEFAULT.findTypeForKey(tt.key)", false},
               });
  RootShape ts;
  ts.add_definition("_refine", "v4/core/api.ts", Lang::kTsJs, "", "export function _refine<O>(");
  expect_sites("_refine", ts,
               {
                   {"  return core._refine(ZodCustom, fn, _params);", true},  // the folder
                   {"  return z.core._refine(ZodCustom, fn);", true},
                   {"  return api._refine(ZodCustom, fn);", true},
                   {"  return Other(x)._refine(ZodCustom, fn);", false},
                   {"  return util._refine(ZodCustom, fn);", false},
               });
}

// An indented C++ definition with no container is read as sitting in a scope the grammar lost.
// That sets lost_scope, which lets namespace paths such as "std::" and "std::__detail::" qualify,
// while the type name Other still fails. The receiver x passes because the indentation also sets
// the method flag. The unindented definition below sets neither flag and rejects "std::".
TEST(SitePlausibleTest, LostCppScopeAndPythonClassMembers) {
  // libstdc++'s `namespace std _GLIBCXX_VISIBILITY(default) {` is no namespace to the grammar.
  RootShape lost;
  lost.add_definition("__count_if", "bits/stl_algobase.h", Lang::kCpp, "",
                      "    __count_if(_InputIterator __first, _InputIterator __last,");
  EXPECT_TRUE(lost.lost_scope);
  expect_sites("__count_if", lost,
               {
                   {"      return std::__count_if(__first, __last, __pred);", true},
                   {"      = std::__detail::__count_if(__first, __last, __pred);", true},
                   {"      return Other::__count_if(__first, __last, __pred);", false},
                   {"      return x.__count_if(__first, __last, __pred);", true},
               });
  RootShape top;
  top.add_definition("__count_if", "a.h", Lang::kCpp, "", "int __count_if(int x) {");
  EXPECT_FALSE(top.lost_scope);
  EXPECT_FALSE(site_plausible("std::__count_if(a, b, p);", "__count_if", top));

  // A static method of a Python class: no self, but called through self, cls and instances.
  RootShape member;
  // SymbolKind::kMethod makes a Python definition in a container a method even without self, so
  // calls through cls pass.
  member.add_definition("_discover_resolvers", "metadata/__init__.py", Lang::kPython,
                        "Distribution", "    def _discover_resolvers():", {}, SymbolKind::kMethod);
  EXPECT_TRUE(
      site_plausible("r for r in cls._discover_resolvers()", "_discover_resolvers", member));
  RootShape nested;
  // The same signature marked kFn under a container named outer stays a free function, so the cls
  // receiver fails.
  nested.add_definition("_discover_resolvers", "m.py", Lang::kPython, "outer",
                        "    def _discover_resolvers():", {}, SymbolKind::kFn);
  EXPECT_FALSE(site_plausible("cls._discover_resolvers()", "_discover_resolvers", nested));
  // A Rust associated function without a receiver stays no method.
  RootShape assoc;
  // For Rust, kMethod alone does not set the flag; without a self receiver the definition stays no
  // method.
  assoc.add_definition("new", "src/p.rs", Lang::kRust, "Parser::new", "    pub fn new() -> Self {",
                       {}, SymbolKind::kMethod);
  EXPECT_FALSE(assoc.method);
}

// A package above the definition's folder qualifies its calls: flask.jsonify( for a jsonify of
// flask/json/__init__.py that the flask package re-exports.
TEST(SitePlausibleTest, PackagesOnThePathQualify) {
  // The folders flask and json qualify, and the stem __init__ adds nothing. simplejson fails
  // although it ends in json, so the receiver is compared whole, and Response fails as a
  // capitalized type name.
  RootShape shape;
  shape.add_definition("jsonify", "src/flask/json/__init__.py", Lang::kPython, "",
                       "def jsonify(*args, **kwargs):");
  expect_sites("jsonify", shape,
               {
                   {"    return flask.jsonify(data)", true},
                   {"    return json.jsonify(data)", true},  // the package itself
                   {"    return jsonify(data)", true},
                   {"    return other.jsonify(data)", false},
                   {"    return simplejson.jsonify(data)", false},
                   {"    return Response.jsonify(data)", false},
               });
}

// Call sites are plausible only in a language of one of the root's definitions; C and C++ are one
// language, as are JavaScript and TypeScript. A shape without definitions accepts every language.
TEST(LangPlausibleTest, LanguagesOfTheDefinitions) {
  RootShape py;
  py.add_definition("add", "m.py", Lang::kPython, "Set", "    def add(self, x):");
  RootShape both;
  both.add_definition("add", "m.py", Lang::kPython, "", "def add(x):");
  both.add_definition("add", "a.go", Lang::kGo, "", "func add(x int) int {");
  RootShape cpp;
  cpp.add_definition("add", "add.c", lang_from_path("add.c"), "", "int add(int x) {");
  RootShape ts;
  ts.add_definition("add", "a.ts", lang_from_path("a.ts"), "", "export function add(x) {");
  // open is set by hand on a shape that holds no definitions; such a shape passes a site in any
  // language.
  RootShape open;
  open.open = true;
  RootShape none;
  struct Case {
    std::string_view name;
    const RootShape* shape;
    Lang site;
    bool want;
  };
  const Case cases[] = {
      {"python root, python site", &py, Lang::kPython, true},
      {"python root, go site", &py, Lang::kGo, false},
      {"python root, rust site", &py, Lang::kRust, false},
      {"python and go root, go site", &both, Lang::kGo, true},
      {"python and go root, java site", &both, Lang::kJava, false},
      {"c root, c++ site", &cpp, lang_from_path("x.cpp"), true},
      {"c root, c header site", &cpp, lang_from_path("x.h"), true},
      {"typescript root, javascript site", &ts, lang_from_path("x.js"), true},
      {"typescript root, python site", &ts, Lang::kPython, false},
      {"open root, any site", &open, Lang::kGo, true},
      {"no definition read, any site", &none, Lang::kJava, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lang_plausible(c.site, *c.shape), c.want);
  }
}

// An open shape accepts even a library receiver, and an empty name makes every line plausible.
// Only the closed shape with a real name rejects "json.".
TEST(SitePlausibleTest, OpenShapeAndEmptyName) {
  RootShape open;
  open.open = true;
  EXPECT_TRUE(site_plausible("json.parse(x)", "parse", open));
  RootShape closed;
  closed.add_definition("parse", "p.py", Lang::kPython, "", "def parse(x):");
  EXPECT_TRUE(site_plausible("json.parse(x)", "", closed));
  EXPECT_FALSE(site_plausible("json.parse(x)", "parse", closed));
}

}  // namespace
}  // namespace korvane::query
