#include "query/plausibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::query {
namespace {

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
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trailing_ident(c.text), c.want);
  }
}

TEST(LibraryWordTest, TableIsExactAndCaseSensitive) {
  for (std::string_view w : {"re", "os_", "JSON", "Math", "serde_json", "collections", "console",
                             "threading", "window", "errors", "context"}) {
    EXPECT_TRUE(is_library_word(w)) << w;
  }
  for (std::string_view w : {"", "Json", "math_", "MATH", "collection", "parser", "self"}) {
    EXPECT_FALSE(is_library_word(w)) << w;
  }
}

TEST(RootShapeTest, AddDefinition) {
  struct Case {
    std::string_view name;
    std::string_view path;
    Lang lang;
    std::string_view container;
    std::string_view signature;
    std::vector<std::string> qualifiers;
    bool method;
  };
  const Case cases[] = {
      {"parse",
       "src/parser.py",
       Lang::kPython,
       "Parser",
       "    def parse(self, x):",
       {"Parser", "parser"},
       true},
      {"load", "lib/cfg.py", Lang::kPython, "Config", "def load(cls):", {"Config", "cfg"}, true},
      {"free", "tools.py", Lang::kPython, "", "def free(x):", {"tools"}, false},
      {"compute", "src/util/mod.rs", Lang::kRust, "", "pub fn compute() -> u32 {", {"util"}, false},
      {"len", "src/vec.rs", Lang::kRust, "Vec", "fn len(&self) -> usize", {"Vec", "vec"}, true},
      {"push", "src/vec.rs", Lang::kRust, "Vec", "fn push( &mut self, x: T)", {"Vec", "vec"}, true},
      {"take", "src/vec.rs", Lang::kRust, "", "fn take(mut self)", {"vec"}, true},
      // Only the prefix counts: a parameter named selfish is taken for a receiver.
      {"odd", "src/a.rs", Lang::kRust, "", "fn odd(selfish: u8)", {"a"}, true},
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
      {"x", "pkg/.hidden", Lang::kRust, "", "fn x()", {".hidden"}, false},
      {"y", "pkg/archive.tar.gz", Lang::kRust, "", "fn y()", {"archive.tar"}, false},
      {"z", "Makefile", Lang::kUnknown, "", "z:", {"Makefile"}, false},
      // The parameter list is the one after the name, not a visibility's parentheses.
      {"set_pos",
       "src/core.rs",
       Lang::kRust,
       "Core::set_pos",
       "    pub(crate) fn set_pos(&mut self, pos: usize) {",
       {"Core", "core"},
       true},
      {"up", "src/a.rs", Lang::kRust, "", "pub(super) fn up(&self) {", {"a"}, true},
      {"deep", "src/a.rs", Lang::kRust, "", "pub(in crate::x) fn deep(self)", {"a"}, true},
      {"fresh", "src/a.rs", Lang::kRust, "", "pub(crate) fn fresh(pos: usize)", {"a"}, false},
      {"gen", "src/a.rs", Lang::kRust, "", "fn gen<T: Fn() -> u8>(&self, t: T)", {"a"}, true},
      {"life", "src/a.rs", Lang::kRust, "", "fn life<'a>(&'a mut self) -> &'a u8", {"a"}, true},
      // Parameter lists that begin on a later line.
      {"sink_break_context",
       "src/sink.rs",
       Lang::kRust,
       "",
       "    fn sink_break_context(\n        &mut self,\n        upto: usize,",
       {"sink"},
       true},
      {"async_to_sync",
       "src/flask/app.py",
       Lang::kPython,
       "Flask",
       "    def async_to_sync(\n        self, func",
       {"Flask", "app"},
       true},
      {"typed", "m.py", Lang::kPython, "", "def typed[T](\n    cls, x: T", {"m"}, true},
      // A Go definition is also qualified by its folder, the package's name.
      {"StaticStreamWindowSize",
       "grpc/server.go",
       Lang::kGo,
       "",
       "func StaticStreamWindowSize(s int32) ServerOption {",
       {"grpc", "server"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::string(c.path));
    RootShape shape;
    shape.add_definition(c.name, c.path, c.lang, c.container, c.signature);
    EXPECT_EQ(std::vector<std::string>(shape.qualifiers.begin(), shape.qualifiers.end()),
              c.qualifiers);
    EXPECT_EQ(shape.method, c.method);
    EXPECT_FALSE(shape.open);
  }
}

TEST(RootShapeTest, GoPackageClauseIsAQualifier) {
  RootShape shape;
  shape.add_definition("Unmarshal", "gopkg.in/yaml.v3/decode.go", Lang::kGo, "",
                       "func Unmarshal(in []byte) error {",
                       "//go:build !js\n\n// Package yaml ...\npackage yaml // import\n\nfunc x()");
  EXPECT_EQ(std::vector<std::string>(shape.qualifiers.begin(), shape.qualifiers.end()),
            (std::vector<std::string>{"decode", "yaml", "yaml.v3"}));
}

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
      {"a\xff" "b(x)\n", "b", "a\xEF\xBF\xBD" "b(x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from_line));
    EXPECT_EQ(definition_head(c.from_line, c.name), c.want);
  }
  // At most kHeadLines lines.
  std::string open = "def f(\n";
  for (int i = 0; i < 30; ++i) open += "\n";
  EXPECT_EQ(definition_head(open, "f"), "def f(" + std::string(kHeadLines - 1, '\n'));
}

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
