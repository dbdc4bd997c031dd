#include "app/mcp/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/mcp/stdio.h"
#include "app/mcp/tool_arms.h"
#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/repo_state.h"

namespace korvane::mcp {
namespace {

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void git(const std::string& dir, const std::string& args) {
  std::string cmd =
      "git -C '" + dir + "' -c user.name=t -c user.email=t@e " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(repo_ / "src/lib.rs",
               "pub fn alpha() -> u32 {\n    1\n}\n\npub fn beta() {\n    alpha();\n}\n");
    write_file(repo_ / "notes.md", "# Notes\n\nalpha is the first.\n");
    git(repo_.path(), "init -q");
    git(repo_.path(), "add -A");
    git(repo_.path(), "commit -q -m first");
    auto cas = ingest::cas::Cas::open(data_ / "cas");
    ASSERT_TRUE(cas.ok());
    ASSERT_TRUE(ingest::index_repo_or_folder(repo_.path(), "core", data_.path(), *cas).ok());
    setenv("KORVANE_NO_USAGE", "1", 1);
  }
  void TearDown() override { unsetenv("KORVANE_NO_USAGE"); }

  std::unique_ptr<McpServer> server(std::optional<std::string> current = std::nullopt) {
    auto engine = query::Engine::open(data_.path());
    EXPECT_TRUE(engine.ok());
    auto s = std::make_unique<McpServer>(std::move(*engine), nullptr, nullptr);
    s->with_current_repo(std::move(current));
    return s;
  }

  // One line in, the reply line (or "" for none) out.
  static std::string line(McpServer& s, std::string_view in) {
    return handle_line(s, in).value_or("");
  }
  static Json call(McpServer& s, const std::string& name, const Json& args) {
    Json msg{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", Json{{"name", name}, {"arguments", args}}}};
    return Json::parse(line(s, dump_json(msg)));
  }
  static std::string text_of(const Json& reply) {
    return reply["result"]["content"][0]["text"].get<std::string>();
  }

  TempDir data_, repo_;
};

TEST_F(ServerTest, MessageHandling) {
  auto s = server();
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"null id ping", R"({"id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"string id", R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"object id", R"({"id":{"k":[1]},"method":"ping"})",
       R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{}})"},
      {"no method", R"({"id":7})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":7,"jsonrpc":"2.0"})"},
      {"other method", R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
      {"initialized with id", R"({"id":1,"method":"notifications/initialized"})", ""},
      {"crlf and blanks", "  \r", ""},
      {"scalar", "42", ""},
      {"empty batch", "[]", ""},
      {"batch of notifications", R"([{"method":"ping"},{"method":"ping"}])", ""},
      {"batch", R"([{"id":1,"method":"ping"},{"method":"ping"},3])",
       R"([{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {"no name", R"({"id":2,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"missing 'name' parameter"},"id":2,"jsonrpc":"2.0"})"},
      {"params a string", R"({"id":2,"method":"tools/call","params":"x"})",
       R"({"error":{"code":-32602,"message":"missing 'name' parameter"},"id":2,"jsonrpc":"2.0"})"},
      {"unknown tool", R"({"id":2,"method":"tools/call","params":{"name":"Code_Search"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: Code_Search"},"id":2,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line(*s, c.in), c.out);
  }
  // Parse errors: one reply with id null, also for two objects on a line, deep nesting and bytes
  // that are not UTF-8 (which must not end the session).
  for (std::string in :
       {std::string("{"), std::string("{} {}"), std::string(200, '[') + std::string(200, ']'),
        "{\"id\":" + std::string(1000000, '['), std::string("\xff\xfe"),
        std::string("{\"id\":1,\"method\":\"ping\",\"x\":\"\xc3\x28\"}"),
        std::string("{\"id\":1,\"method\":\"ping\"}\xe2\x82")}) {
    Json r = Json::parse(line(*s, in));
    EXPECT_EQ(r["error"]["code"], -32700);
    EXPECT_TRUE(r["id"].is_null());
    EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u);
  }
  EXPECT_EQ(line(*s, "{\"id\":1,\"method\":\"ping\"}\xe2\x82"),
            R"({"error":{"code":-32700,"message":"parse error: invalid UTF-8 at byte 24"},)"
            R"("id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(json_nesting(R"({"a":"[[[","b":[{}]})", 128), 3u);
}

TEST_F(ServerTest, InitializeInstructions) {
  auto s = server("core");
  Json r = Json::parse(line(*s, R"({"id":1,"method":"initialize","params":{}})"));
  EXPECT_EQ(r["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(r["result"]["serverInfo"], (Json{{"name", "korvane"}, {"version", "0.1.0"}}));
  std::string text = r["result"]["instructions"];
  EXPECT_EQ(text.rfind("korvane is a pre-built index of 1 repo(s), 2 files: ", 0), 0u);
  EXPECT_NE(text.find("Indexed repos: core. Paths are repo-relative. You are in repo \"core\""),
            std::string::npos);

  TempDir empty;
  auto engine = query::Engine::open(empty.path());
  McpServer bare(std::move(*engine), nullptr, nullptr);
  r = Json::parse(line(bare, R"({"id":1,"method":"initialize"})"));
  text = r["result"]["instructions"];
  EXPECT_NE(text.find("of 0 repo(s), 0 files"), std::string::npos);
  EXPECT_NE(text.find("Indexed repos: . Paths are repo-relative.\nPREFER"), std::string::npos);
}

TEST_F(ServerTest, UsageLines) {
  unsetenv("KORVANE_NO_USAGE");
  auto s = server("core");
  line(*s,
       R"({"method":"tools/call","params":{"name":"find_symbol","arguments":{"name":"alpha"}}})");
  line(*s, R"({"id":1,"method":"tools/call","params":{"name":"find_symbol","arguments":{}}})");
  line(*s, R"({"id":2,"method":"tools/call"})");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(data_ / "usage"))
    files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::istringstream in(read_all(files[0]));
  std::vector<Json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["tool"], "find_symbol");
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[0]["repo"], "core");
  EXPECT_TRUE(lines[0]["builtin"].is_number_unsigned());
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_TRUE(lines[1]["builtin"].is_null());
  EXPECT_EQ(lines[1]["bytes"], std::string("missing or invalid 'name' parameter").size());
  EXPECT_EQ(lines[2]["tool"], "?");
  EXPECT_EQ(lines[2]["pid"], uint64_t(::getpid()));
  // A usage folder that is a file: the call still answers.
  std::filesystem::remove_all(data_ / "usage");
  write_file(data_ / "usage", "x");
  EXPECT_EQ(call(*s, "find_symbol", Json{{"name", "alpha"}}).count("result"), 1u);
}

TEST_F(ServerTest, EditsAreSeenByTheNextCall) {
  auto s = server("core");
  for (int i = 0; i < 3; ++i) {
    const std::string token = "edit_token_" + std::to_string(i);
    write_file(repo_ / "src/live.rs", "pub fn " + token + "() {}\n");
    Json r = call(*s, "code_search", Json{{"query", token}});
    EXPECT_EQ(text_of(r), "core:src/live.rs\n  1: pub fn " + token + "() {}\n-- 1 hits in 1 file");
  }
  // An unregistered current repository is dropped at the next call.
  std::filesystem::remove(ingest::state_path(data_.path(), "core"));
  call(*s, "list_files", Json::object());
  EXPECT_EQ(s->current(), std::nullopt);
}

TEST_F(ServerTest, FileToolsAndReadCache) {
  auto s = server("core");
  Json r = call(*s, "read_span", Json{{"repo", "core"}, {"path", "core:src/lib.rs"}, {"start", 5}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs L5-7\n5\tpub fn beta() {\n\t    alpha();\n7\t}");
  r = call(*s, "read_span",
           Json{{"repo", "core"},
                {"path", "src/lib.rs"},
                {"start", 50},
                {"end", 20},
                {"format", "json"}});
  EXPECT_EQ(
      Json::parse(text_of(r)),
      (Json{{"repo", "core"}, {"path", "src/lib.rs"}, {"start", 20}, {"end", 19}, {"text", ""}}));
  // Huge lines saturate instead of wrapping.
  r = call(*s, "read_span",
           Json{{"repo", "core"}, {"path", "src/lib.rs"}, {"start", 18446744073709551615ull}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs L4294967295-4294967294");
  r = call(*s, "file_outline", Json{{"repo", "core"}, {"path", "src/lib.rs"}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs  2 definitions\n1-3 fn alpha\n5-7 fn beta");
  r = call(*s, "file_outline", Json{{"repo", "core"}, {"path", "lib.rs"}});
  EXPECT_EQ(r["error"]["message"], "core:lib.rs is not indexed; did you mean src/lib.rs");
  r = call(*s, "file_outline", Json{{"repo", "core"}, {"path", ".env"}});
  EXPECT_EQ(r["error"]["message"], "core:.env is not indexed");

  EXPECT_EQ(read_baseline("a\nbb\n\n"), 15u);
  EXPECT_EQ(read_baseline("a\nbb\n"), 11u);
  EXPECT_EQ(read_baseline(""), 0u);
}

TEST_F(ServerTest, ToolArmsCountBuiltinBytesOncePerVersion) {
  auto engine = query::Engine::open(data_.path());
  ASSERT_TRUE(engine.ok());
  ReadCache cache;
  const std::optional<std::string> current = "core";
  auto builtin_of = [&](const std::string& tool, const Json& args) {
    std::optional<uint64_t> builtin;
    ToolResult<Json> r = mcp::call_tool(ToolCall{**engine, nullptr, nullptr, tool, args,
                                                 OutputFormat::kText, current, cache, builtin});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return builtin;
  };
  const Json span{{"repo", "core"}, {"path", "src/lib.rs"}};
  EXPECT_EQ(builtin_of("read_span", span),
            read_baseline(*(*engine)->file_content("core", "src/lib.rs")));
  EXPECT_EQ(builtin_of("read_span", span), 0u);
  EXPECT_EQ(builtin_of("file_outline", span), 0u);
  EXPECT_EQ(builtin_of("list_files", Json::object()), 2 * (repo_.path().size() + 2) +
                                                          std::string("src/lib.rs").size() +
                                                          std::string("notes.md").size());
  EXPECT_EQ(builtin_of("code_grep", Json{{"pattern", "no_such_thing_anywhere"}}), 0u);
  EXPECT_EQ(builtin_of("impact_of_symbol", Json{{"names", "alpha"}}), std::nullopt);
}

TEST_F(ServerTest, SearchArms) {
  auto s = server("core");
  // Several lines per file, the regex retry, and a code_grep repair.
  Json r = call(*s, "code_search", Json{{"query", "alpha"}, {"lines", 500}});
  EXPECT_EQ(text_of(r).rfind("core:", 0), 0u);
  r = call(*s, "code_search", Json{{"query", "alphx|beta"}});
  EXPECT_EQ(text_of(r).rfind("no literal match; treated as a regex:\ncore:src/lib.rs\n", 0), 0u);
  r = call(*s, "code_search", Json{{"query", "alphx|beta"}, {"format", "json"}});
  EXPECT_EQ(Json::parse(text_of(r))["fallback"], "regex");
  r = call(*s, "code_grep", Json{{"pattern", "alpha("}});
  EXPECT_EQ(text_of(r).rfind("unbalanced parenthesis treated as literal:\ncore:src/lib.rs\n  1: "
                             "pub fn alpha() -> u32 {\n  6: alpha();",
                             0),
            0u);
  r = call(*s, "code_grep",
           Json{{
                    "pattern",
                    "fn",
                },
                {"head_limit", 1}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs\n  1: pub fn alpha() -> u32 {\n-- 1 matches in 1 file");
  r = call(*s, "code_search", Json{{"query", "x"}, {"mode", "semantic"}});
  EXPECT_EQ(r["error"]["code"], -32603);
  r = call(*s, "list_files", Json{{"pattern", "*.md"}});
  EXPECT_EQ(text_of(r), "core: notes.md\n-- 1 file");
  r = call(*s, "who_calls", Json{{"name", "alpha"}});
  EXPECT_EQ(text_of(r), "core:src/lib.rs\n  6: alpha();\n-- 1 call sites in 1 file");
  r = call(*s, "find_symbol", Json{{"symbol", "alpha"}});
  EXPECT_EQ(text_of(r),
            "core:src/lib.rs\n  1-3: pub fn alpha() -> u32 {\n-- 1 definitions in 1 file");
}

TEST_F(ServerTest, CostlyPatternsAreAnsweredOrRefusedAndTheNextCallAnswers) {
  auto s = server("core");
  struct Case {
    const char* pattern;
    bool refused;
  };
  const Case cases[] = {
      {"(.*){1000}", false}, {"(.+){1000}", false},   {"((.*){10}){100}", false},
      {"\\w{50}", true},     {"a{1000}{1000}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Json r = call(*s, "code_grep", Json{{"pattern", c.pattern}});
    if (c.refused) {
      EXPECT_EQ(r["error"]["code"], -32602);
      EXPECT_NE(r["error"]["message"].get<std::string>().find("size limit"), std::string::npos);
    } else {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    }
    r = call(*s, "code_search", Json{{"query", "/" + std::string(c.pattern) + "/"}});
    EXPECT_EQ(r.contains("error"), c.refused) << r.dump();
    r = call(*s, "code_grep", Json{{"pattern", "fn alpha"}});
    EXPECT_EQ(text_of(r).rfind("core:src/lib.rs\n  1: pub fn alpha()", 0), 0u);
  }
}

}  // namespace
}  // namespace korvane::mcp
