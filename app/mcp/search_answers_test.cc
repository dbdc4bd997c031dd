// The lines, cuts and callers that the search and caller tools answer with, in text and in JSON,
// over small repositories indexed as the command line indexes them: a regex hit names the line
// its text is on, a scan cut short says so, callers are looked for in the languages of the
// definitions and under the packages on their paths, and a call in a chain names the line of the
// called name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/mcp/server.h"
#include "app/mcp/stdio.h"
#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"

namespace korvane::mcp {
namespace {

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const char* kJsonInit =
    "def jsonify(*args, **kwargs):\n"
    "    return args\n";
const char* kFlaskInit = "from .json import jsonify as jsonify\n";
const char* kViews =
    "import flask\n"
    "from flask import jsonify\n"
    "\n"
    "class Cart:\n"
    "    def add(self, item):\n"
    "        return flask.jsonify(item)\n"
    "\n"
    "def index():\n"
    "    return jsonify(1)\n"
    "\n"
    "def checkout(cart):\n"
    "    cart.add(2)\n";
const char* kHandlerGo =
    "package handler\n"
    "\n"
    "func Serve(w int) {\n"
    "\tjsonify(w)\n"
    "\tadd(1, 2)\n"
    "}\n";
const char* kEqualsJava =
    "class EqualsBuilder {\n"
    "  boolean isEquals() { return true; }\n"
    "  static boolean same(Object a, Object b) {\n"
    "    return new EqualsBuilder()\n"
    "        .append(a, b)\n"
    "        .isEquals();\n"
    "  }\n"
    "}\n";

class SearchAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVANE_NO_USAGE", "1", 1);
    write_file(repo_ / "lines/deco.py", "x = 1\n\n    @decorator\n");
    write_file(repo_ / "lines/two.txt", "alpha\nbeta\n");
    write_file(repo_ / "lines/gap.txt", "alpha\n\nbeta\n");
    write_file(repo_ / "lines/crlf.txt", "a\r\n\r\n  cancel()\r\n");
    write_file(repo_ / "src/flask/json/__init__.py", kJsonInit);
    write_file(repo_ / "src/flask/__init__.py", kFlaskInit);
    write_file(repo_ / "tests/views.py", kViews);
    write_file(repo_ / "go/handler.go", kHandlerGo);
    write_file(repo_ / "java/EqualsBuilder.java", kEqualsJava);
    index(repo_.path(), "demo");
  }
  void TearDown() override { unsetenv("KORVANE_NO_USAGE"); }

  void index(const std::string& path, const std::string& name) {
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    auto report = ingest::index_repo_or_folder(path, name, data_.path(), *cas);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
  }

  std::unique_ptr<McpServer> server() {
    auto engine = query::Engine::open(data_.path());
    EXPECT_TRUE(engine.ok());
    return std::make_unique<McpServer>(std::move(*engine), nullptr, nullptr);
  }
  static std::string call_text(McpServer& s, const std::string& name, Json args) {
    Json msg{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", Json{{"name", name}, {"arguments", std::move(args)}}}};
    Json reply = Json::parse(handle_line(s, dump_json(msg)).value_or("null"));
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    if (reply.contains("error")) return "";
    return reply["result"]["content"][0]["text"].get<std::string>();
  }
  static Json call_json(McpServer& s, const std::string& name, Json args) {
    args["format"] = "json";
    return Json::parse(call_text(s, name, std::move(args)));
  }
  // "path:line" of every hit of a JSON answer (an object with "hits", or a list), in order.
  static std::vector<std::string> hit_lines(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& h : answer.is_array() ? answer : answer["hits"]) {
      out.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()));
    }
    return out;
  }

  TempDir data_, repo_;
};

// A regex whose match runs over line ends is answered on the line its text is on, with that
// line's snippet; an empty match after the final line feed is no line of the file.
TEST_F(SearchAnswersTest, RegexHitsNameTheLineOfTheirText) {
  auto s = server();
  struct Case {
    std::string_view name;
    std::string pattern, path;
    std::string text;                // the code_grep text answer
    std::vector<std::string> lines;  // the JSON answers' hits (code_grep and code_search)
    std::vector<int> cols;
  };
  const Case cases[] = {
      {"blank line before the match",
       "^\\s+@",
       "lines/deco",
       "demo:lines/deco.py\n  3: @decorator\n-- 1 matches in 1 file",
       {"lines/deco.py:3"},
       {0}},
      {"crlf blank line before the match",
       "^\\s*cancel",
       "lines/crlf",
       "demo:lines/crlf.txt\n  3: cancel()\n-- 1 matches in 1 file",
       {"lines/crlf.txt:3"},
       {0}},
      {"no line after the final line feed", "^$", "lines/two", "no matches", {}, {}},
      {"an empty line between lines",
       "^$",
       "lines/gap",
       "demo:lines/gap.txt\n  2: \n-- 1 matches in 1 file",
       {"lines/gap.txt:2"},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json args{{"pattern", c.pattern}, {"path", c.path}};
    EXPECT_EQ(call_text(*s, "code_grep", args), c.text);
    const Json grep = call_json(*s, "code_grep", args);
    EXPECT_EQ(hit_lines(grep), c.lines);
    std::vector<int> cols;
    for (const Json& h : grep["hits"]) cols.push_back(h["col"].get<int>());
    EXPECT_EQ(cols, c.cols);
    const Json search =
        call_json(*s, "code_search", Json{{"query", "/" + c.pattern + "/ path:" + c.path}});
    EXPECT_EQ(hit_lines(search), c.lines);
    if (!c.lines.empty()) {
      EXPECT_EQ(call_text(*s, "code_search", Json{{"query", "/" + c.pattern + "/ path:" + c.path}})
                    .substr(0, c.text.find("\n-- ")),
                c.text.substr(0, c.text.find("\n-- ")));
    }
  }
}

// Callers are looked for in the languages of the definitions and accepted under any package on
// the definition's path; a call at the end of a chain is on the line of its name.
TEST_F(SearchAnswersTest, CallersInTheDefinitionsLanguageUnderItsPackages) {
  auto s = server();
  struct Case {
    std::string_view name;
    std::string callee;
    std::vector<std::string> lines;  // the JSON answer's call sites
    std::string text;                // the text answer
  };
  const Case cases[] = {
      {"package-qualified and plain calls, none in go",
       "jsonify",
       {"tests/views.py:6", "tests/views.py:9"},
       "demo:tests/views.py\n  6: return flask.jsonify(item)\n  9: return jsonify(1)\n"
       "-- 2 call sites in 1 file"},
      {"a chained call on the line of its name",
       "isEquals",
       {"java/EqualsBuilder.java:6"},
       "demo:java/EqualsBuilder.java\n  6: .isEquals();\n-- 1 call sites in 1 file"},
      {"a method called in python only",
       "add",
       {"tests/views.py:12"},
       "demo:tests/views.py\n  12: cart.add(2)\n-- 1 call sites in 1 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_text(*s, "who_calls", Json{{"name", c.callee}}), c.text);
    EXPECT_EQ(hit_lines(call_json(*s, "who_calls", Json{{"name", c.callee}})), c.lines);
  }

  // The walk: jsonify's callers in Python, and their callers in Python only; the Go calls of
  // jsonify and of a Go add are not among them.
  const Json impact = call_json(*s, "impact_of_symbol", Json{{"names", "jsonify"}, {"depth", 2}});
  std::vector<std::string> sites;
  for (const Json& site : impact["sites"]) {
    sites.push_back(site["path"].get<std::string>() + ":" +
                    std::to_string(site["line"].get<int>()) + " d" +
                    std::to_string(site["depth"].get<int>()));
  }
  EXPECT_EQ(sites, (std::vector<std::string>{"tests/views.py:6 d1", "tests/views.py:9 d1",
                                             "tests/views.py:12 d2"}))
      << impact.dump();
  const std::string text = call_text(*s, "impact_of_symbol", Json{{"names", "jsonify"}});
  EXPECT_EQ(text.find("go/handler.go"), std::string::npos) << text;
  EXPECT_NE(text.find("tests/views.py"), std::string::npos) << text;
}

// A regex without a literal of 3 bytes or more scans at most 2000 files: when that cuts the scan,
// the text answers say so and what helps, also when nothing was found; raising the limit is
// advised only where hits were left out by it.
TEST_F(SearchAnswersTest, ACutScanIsSaidInTheTextAnswers) {
  TempDir many;
  for (int i = 0; i < 2001; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    write_file(many / name, i == 2000 ? "q7z\n" : "x\n");
  }
  index(many.path(), "many");
  auto s = server();
  const std::string scan_cut =
      " (truncated; scan stopped after 2000 files (no literal of 3 bytes or more to narrow it); "
      "add a repo: or path: filter, or a literal of 3 bytes or more)";
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
    std::string text;
    size_t hits;  // in the JSON answer
    bool truncated;
  };
  const Case cases[] = {
      {"grep, nothing found in the files scanned", "code_grep",
       Json{{"pattern", "q\\dz"}, {"repo", "many"}}, "no matches" + scan_cut, 0, true},
      {"search, nothing found in the files scanned", "code_search",
       Json{{"query", "/q\\dz/ repo:many"}}, "no hits" + scan_cut, 0, true},
      {"grep narrowed by path", "code_grep",
       Json{{"pattern", "q\\dz"}, {"repo", "many"}, {"path", "f2000"}},
       "many:f2000.txt\n  1: q7z\n-- 1 matches in 1 file", 1, false},
      {"grep with a literal of 3 bytes", "code_grep", Json{{"pattern", "q7z"}, {"repo", "many"}},
       "many:f2000.txt\n  1: q7z\n-- 1 matches in 1 file", 1, false},
      {"grep, hits past the limit", "code_grep",
       Json{{"pattern", "^x"}, {"path", "f000"}, {"limit", 3}},
       "many:f0000.txt\n  1: x\nmany:f0001.txt\n  1: x\nmany:f0002.txt\n  1: x\n"
       "-- 3 matches in 3 files (truncated; raise limit)",
       3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_text(*s, c.tool, c.args), c.text);
    const Json j = call_json(*s, c.tool, c.args);
    EXPECT_EQ(j["hits"].size(), c.hits);
    EXPECT_EQ(j["truncated"], c.truncated);
  }
}

}  // namespace
}  // namespace korvane::mcp
