// symbol, calls, outline and span as a new user runs them: a git repository is indexed with the
// built executable, then looked up with it.
#include "app/lookup_commands.h"

#include <gtest/gtest.h>

#include "app/test_process.h"
#include "types/json.h"

namespace korvane::app {
namespace {

using testing::korvane_bin;
using testing::make_git_repo;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

const char* kShapesPy =
    "import json\n"                                  // 1
    "\n"                                             // 2
    "\n"                                             // 3
    "class Shape:\n"                                 // 4
    "    def __init__(self, name):\n"                // 5
    "        self.name = name\n"                     // 6
    "\n"                                             // 7
    "    def area(self):\n"                          // 8
    "        return 0\n"                             // 9
    "\n"                                             // 10
    "    def describe(self):\n"                      // 11
    "        return self.name + str(self.area())\n"  // 12
    "\n"                                             // 13
    "\n"                                             // 14
    "def total(shapes):\n"                           // 15
    "    return sum(s.area() for s in shapes)\n"     // 16
    "\n"                                             // 17
    "\n"                                             // 18
    "def dump(shapes):\n"                            // 19
    "    return json.area(shapes)\n";                // 20

const char* kMainRs =
    "mod geometry;\n"
    "\n"
    "fn main() {\n"
    "    let n = geometry::measure(3);\n"
    "    println!(\"{}\", n);\n"
    "}\n";

const char* kGeometryRs =
    "pub fn measure(x: u32) -> u32 {\n"
    "    x * 2\n"
    "}\n";

// 51 call sites of tick and 51 definitions of twin: one more than a lookup prints.
std::string ticks_rs() {
  // 51 calls of tick, one per line inside run, one more than a lookup prints.
  std::string text = "pub fn tick() {}\n\npub fn run() {\n";
  for (int i = 0; i < 51; ++i) text += "    tick();\n";
  return text + "}\n";
}
std::string twins_py() {
  std::string text;
  // Each twin returns its own index, giving 51 definitions of the same name.
  for (int i = 0; i < 51; ++i) text += "def twin():\n    return " + std::to_string(i) + "\n\n";
  return text;
}

// The repository is indexed once, by the built executable, for every test of the suite.
class LookupCommandsTest : public ::testing::Test {
 protected:
  // The suite's state lives in heap-allocated statics shared by every test; ok_ records failure
  // here so that SetUp fails each test with a message instead of the suite aborting silently.
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    data_ = new std::string(*tmp_ / "data");
    ok_ = make_git_repo(*tmp_ / "demo", {{"shapes.py", kShapesPy},
                                         {"src/main.rs", kMainRs},
                                         {"src/geometry.rs", kGeometryRs},
                                         {"src/ticks.rs", ticks_rs()},
                                         {"twins.py", twins_py()},
                                         {"README.md", "# Demo\n\n## Usage\n\nRun it.\n"}}) &&
          korvane({"index", *tmp_ / "demo", "--name", "demo"}).status == 0;
  }
  static void TearDownTestSuite() {
    delete data_;
    delete tmp_;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "indexing the fixture repository failed"; }

  // --data-dir is appended after the command's own arguments, so every executable call reads the
  // suite's single data folder.
  static ProcessResult korvane(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(*data_);
    // Leak checking at exit costs a third of a second per process.
    return run_process(korvane_bin(), args, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  }

  // Runs a command in this process, capturing what it writes.
  template <typename F>
  static ProcessResult in_process(F&& run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The command runs inside this process; a failed status becomes exit code 1 with the error's
    // text appended to standard error, without the "error: " prefix the executable prints in
    // FromTheExecutable.
    Status st = run(*data_);
    // Flushing before reading the captures makes buffered writes, such as the cut-list note, part
    // of the result.
    std::fflush(stdout);
    std::fflush(stderr);
    ProcessResult r;
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    r.status = st.ok() ? 0 : 1;
    if (!st.ok()) r.err += st.error().to_string();
    return r;
  }
  // The lambda captures name by reference, which holds because in_process calls it before
  // returning.
  static ProcessResult symbol(std::string name) {
    return in_process([&](const std::string& d) { return run_symbol(SymbolCmd{name}, d); });
  }
  static ProcessResult calls(std::string name) {
    return in_process([&](const std::string& d) { return run_calls(CallsCmd{name}, d); });
  }
  static ProcessResult outline(std::string target, bool json = false) {
    return in_process([&](const std::string& d) {
      return run_outline(OutlineCmd{target, json}, d);
    });
  }
  static ProcessResult span(std::string target, std::string range) {
    return in_process([&](const std::string& d) { return run_span(SpanCmd{target, range}, d); });
  }

  static inline TempDir* tmp_ = nullptr;
  static inline std::string* data_ = nullptr;
  static inline bool ok_ = false;
};

// What a new user sees, from the executable.
TEST_F(LookupCommandsTest, FromTheExecutable) {
  // A hit reads repo:path:line:column, a score, then the line's text with its indentation trimmed:
  // "    def area" is printed as "def area".
  ProcessResult area = korvane({"symbol", "area"});
  EXPECT_EQ(area.status, 0) << area.err;
  EXPECT_EQ(area.out, "demo:shapes.py:8:0  10.00  def area(self):\n");

  // self.area() and s.area() pass (area is a method); json.area() is a library call.
  ProcessResult callers = korvane({"calls", "area"});
  EXPECT_EQ(callers.status, 0) << callers.err;
  EXPECT_EQ(callers.out,
            "demo:shapes.py:12:0  1.00  return self.name + str(self.area())\n"
            "demo:shapes.py:16:0  1.00  return sum(s.area() for s in shapes)\n");

  ProcessResult text = korvane({"outline", "demo:shapes.py"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The outline shows each definition's line range and nests methods under their class; the count
  // covers all six, methods included.
  EXPECT_EQ(text.out,
            "demo:shapes.py  (6 definitions)\n"
            "    4-12    class Shape\n"
            "    5-6       method __init__\n"
            "    8-9       method area\n"
            "   11-12      method describe\n"
            "   15-16    fn total\n"
            "   19-20    fn dump\n");

  ProcessResult json = korvane({"outline", "demo:README.md", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"items":[{"end_line":5,"kind":"Section","name":"Demo","scope":"","start_line":1},)"
            R"({"end_line":5,"kind":"Section","name":"Usage","scope":"Demo","start_line":3}],)"
            R"("path":"README.md","repo":"demo"})"
            "\n");

  // The file ends at line 20: the span stops there and says so on standard error.
  ProcessResult tail = korvane({"span", "demo:shapes.py", "10:40"});
  EXPECT_EQ(tail.status, 0) << tail.err;
  EXPECT_EQ(tail.out.substr(0, 25), "\n    def describe(self):\n");
  EXPECT_EQ(std::count(tail.out.begin(), tail.out.end(), '\n'), 11);
  EXPECT_EQ(tail.err, "(stopped at line 20)\n");

  ProcessResult missing = korvane({"outline", "demo:missing.py"});
  // A missing file fails with nothing on standard output, only the error.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: demo:missing.py is not indexed\n");
}

TEST_F(LookupCommandsTest, SymbolAndCalls) {
  // No definition of "measu": the identifier measure, which holds it, is reported instead.
  EXPECT_EQ(symbol("measu").out,
            "demo:src/geometry.rs:1:0  1.00  pub fn measure(x: u32) -> u32 {\n");
  EXPECT_EQ(calls("measure").out, "demo:src/main.rs:4:0  1.00  let n = geometry::measure(3);\n");
  // Finding nothing is a success with empty output, not an error.
  ProcessResult nothing = symbol("no_such_name_anywhere");
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "");
}

// A list longer than a lookup prints is cut, and standard error says so.
TEST_F(LookupCommandsTest, ACutListIsNoted) {
  struct Case {
    const char* name;
    ProcessResult got;
    long lines;
    const char* err;
  };
  // Each of twin and tick has 51 matches, so 50 lines print plus the note; measure has one call
  // and no note.
  const Case cases[] = {
      {"definitions", symbol("twin"), 50, "(list cut at 50 definitions)\n"},
      {"call sites", calls("tick"), 50, "(list cut at 50 call sites)\n"},
      {"a short list", calls("measure"), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.status, 0) << c.got.err;
    EXPECT_EQ(std::count(c.got.out.begin(), c.got.out.end(), '\n'), c.lines);
    EXPECT_EQ(c.got.err, c.err);
  }
}

TEST_F(LookupCommandsTest, Span) {
  // Both ends are inclusive: 8:12 gives five lines.
  ProcessResult mid = span("demo:shapes.py", "8:12");
  EXPECT_EQ(mid.status, 0) << mid.err;
  EXPECT_EQ(mid.out,
            "    def area(self):\n"
            "        return 0\n"
            "\n"
            "    def describe(self):\n"
            "        return self.name + str(self.area())\n");
  EXPECT_EQ(mid.err, "");

  ProcessResult reversed = span("demo:src/geometry.rs", "2:1");
  EXPECT_EQ(reversed.out, "    x * 2\n");
  EXPECT_EQ(reversed.err, "");

  // The default range is 60 lines from START.
  ProcessResult from_one = span("demo:src/geometry.rs", "0");
  EXPECT_EQ(from_one.out, kGeometryRs);
  EXPECT_EQ(from_one.err, "(stopped at line 3)\n");

  // A start at the very top of the line range is past the end, without wrapping around; the
  // answer says how long the file is.
  ProcessResult top = span("demo:shapes.py", "4294967295");
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(top.out, "");
  EXPECT_EQ(top.err, "(past the end: the file has 20 lines)\n");
  // START 21 lies beyond the 20 lines, so nothing prints and the note gives the file's length.
  ProcessResult after = span("demo:shapes.py", "21:30");
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, "(past the end: the file has 20 lines)\n");
}

TEST_F(LookupCommandsTest, Errors) {
  struct Case {
    std::string name;
    ProcessResult got;
    std::string err;
  };
  // Repository names match with their letter case, so "Demo" is not found; a START or END that is
  // not a number fails with the conversion's own message.
  const Case cases[] = {
      {"no colon", outline("shapes.py"), "expected REPO:PATH, got 'shapes.py'"},
      {"no repository", outline(":shapes.py"), "expected REPO:PATH, got ':shapes.py'"},
      {"other letter case", outline("Demo:shapes.py"), "Demo:shapes.py is not indexed"},
      {"span of a missing file", span("demo:missing.py", "1"), "demo:missing.py is not indexed"},
      {"bad start", span("demo:shapes.py", "x"),
       "START must be a positive integer: invalid digit found in string"},
      {"bad end", span("demo:shapes.py", "1:y"),
       "END must be a positive integer: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.status, 1);
    EXPECT_EQ(c.got.out, "");
    EXPECT_EQ(c.got.err, c.err);
  }
}

// The commands fail with the index's own error wrapped in "opening index at".
TEST(LookupCommandsOpenTest, UnreadableIndex) {
  TempDir tmp;
  // A file that does not read as a shard where one is expected makes the index fail to open.
  testing::write_file(tmp / "data/shards/shard-0.vrsk", "not a shard");
  Status st = run_symbol(SymbolCmd{"x"}, tmp / "data");
  ASSERT_FALSE(st.ok());
  // message() holds only the context added on opening; the index's own error is not part of it.
  EXPECT_EQ(st.error().message(), "opening index at " + (tmp / "data"));
  st = run_calls(CallsCmd{"x"}, tmp / "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "opening index at " + (tmp / "data"));
}

// Callers as the command line reports them: in the languages of the definitions only, under any
// package on the definition's path, and on the line of the called name in a chain; the impact
// report walks callers in their own language.
class CallersE2E : public testing::CommandTest {};

TEST_F(CallersE2E, LanguagesPackagesAndChainedLines) {
  ASSERT_TRUE(make_git_repo(
      tmp_ / "flaskish",
      {{"src/flask/json/__init__.py", "def jsonify(*args, **kwargs):\n    return args\n"},
       {"src/flask/__init__.py", "from .json import jsonify as jsonify\n"},
       {"tests/views.py",
        "import flask\n\nclass Cart:\n    def add(self, item):\n"
        "        return flask.jsonify(item)\n\ndef checkout(cart):\n    cart.add(2)\n"},
       {"go/handler.go", "package handler\n\nfunc Serve(w int) {\n\tjsonify(w)\n\tadd(1, 2)\n}\n"},
       {"java/EqualsBuilder.java",
        "class EqualsBuilder {\n  boolean isEquals() { return true; }\n"
        "  static boolean same(Object a, Object b) {\n    return new EqualsBuilder()\n"
        "        .append(a, b)\n        .isEquals();\n  }\n}\n"}}));
  ASSERT_EQ(korvane({"index", tmp_ / "flaskish", "--name", "f"}).status, 0);
  struct Case {
    std::string_view name;
    std::string callee;
    std::string out;
  };
  const Case cases[] = {
      {"package-qualified, not in go", "jsonify",
       "f:tests/views.py:5:0  1.00  return flask.jsonify(item)\n"},
      {"a method, not the go add", "add", "f:tests/views.py:8:0  1.00  cart.add(2)\n"},
      {"the line of the name in a chain", "isEquals",
       "f:java/EqualsBuilder.java:6:0  1.00  .isEquals();\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = korvane({"calls", c.callee});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Impact walks callers in Python only: the flask.jsonify call inside Cart.add is depth 1, and
  // checkout's cart.add(2), calling that method, is depth 2.
  auto impact = korvane({"impact", "--symbol", "jsonify", "--json"});
  ASSERT_EQ(impact.status, 0) << impact.err;
  auto report = parse_json(impact.out);
  ASSERT_TRUE(report) << impact.out;
  std::vector<std::string> sites;
  // Each site is flattened to "path:line dN", so one vector comparison checks both order and
  // depth.
  for (const Json& site : (*report)["sites"]) {
    sites.push_back(site["path"].get<std::string>() + ":" +
                    std::to_string(site["line"].get<int>()) + " d" +
                    std::to_string(site["depth"].get<int>()));
  }
  EXPECT_EQ(sites, (std::vector<std::string>{"tests/views.py:5 d1", "tests/views.py:8 d2"}))
      << impact.out;
}

}  // namespace
}  // namespace korvane::app
