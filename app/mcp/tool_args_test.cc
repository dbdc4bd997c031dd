/*
 * GoogleTest cases that pin the exact texts and codes of the argument readers, format parsing, the
 * JSON-RPC and content envelopes as serialized strings, and the tool table. Exact string
 * comparisons make any change to a message, member order or escaping fail here.
 */
#include "app/mcp/tool_args.h"

#include <gtest/gtest.h>

#include "app/mcp/tool_result.h"
#include "app/mcp/tool_table.h"

namespace korvane::mcp {
namespace {

// Gives "" on success, so one EXPECT_EQ compares messages whether or not the call failed.
std::string err(const ToolResult<std::string>& r) { return r.ok() ? "" : r.error().message; }

TEST(ToolArgsTest, RequiredStringsAndAliases) {
  EXPECT_EQ(*req_str(Json{{"symbol", "parse"}}, "name"), "parse");
  // A present but empty "name" wins over the alias, so the call fails.
  EXPECT_EQ(err(req_str(Json{{"name", ""}, {"symbol", "parse"}}, "name")),
            "missing or invalid 'name' parameter");
  EXPECT_EQ(err(req_str(Json{{"name", 3}, {"symbol", "parse"}}, "name")),
            "missing or invalid 'name' parameter");
  EXPECT_EQ(*req_str(Json{{"query", "foo"}}, "pattern"), "foo");
  EXPECT_EQ(*req_str(Json{{"file", "a"}}, "path"), "a");
  // A JSON array counts as an object with no members.
  EXPECT_EQ(err(req_str(Json::array({1}), "repo")), "missing or invalid 'repo' parameter");
  EXPECT_EQ(req_str(Json{}, "repo").error().code, kInvalidParams);
}

TEST(ToolArgsTest, NumbersAndRepo) {
  // The bad inputs cover zero, a negative, a fraction, a numeric string, exponent form and a
  // boolean; each is parsed as JSON, so "\"10\"" is a string.
  for (const char* bad : {"0", "-1", "2.5", "\"10\"", "1e3", "true"}) {
    auto r = opt_limit(Json{{"limit", Json::parse(bad)}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "'limit' must be a positive integer");
  }
  EXPECT_EQ(*opt_limit(Json{{"limit", nullptr}}), 50u);
  EXPECT_EQ(*opt_limit(Json{{"limit", 1000000}}), 1000000u);
  EXPECT_EQ(*opt_usize(Json{{"lines", nullptr}}, "lines", 1), 1u);
  EXPECT_EQ(opt_usize(Json{{"lines", true}}, "lines", 1).error().message,
            "'lines' must be a positive integer");
  EXPECT_EQ(**opt_repo(Json{{"repo", "Core-API"}}), "core-api");
  // An empty repo string is kept as an empty filter, not turned into none.
  EXPECT_EQ(**opt_repo(Json{{"repo", ""}}), "");
  EXPECT_FALSE(opt_repo(Json{})->has_value());
  EXPECT_EQ(opt_repo(Json{{"repo", 3}}).error().message, "'repo' must be a string");
}

TEST(ToolArgsTest, StripRepoPrefix) {
  EXPECT_EQ(strip_repo_prefix("core", "core:src/lib.rs"), "src/lib.rs");
  EXPECT_EQ(strip_repo_prefix("core", "core:"), "");
  EXPECT_EQ(strip_repo_prefix("core", "core"), "core");
  EXPECT_EQ(strip_repo_prefix("core", "Core:src/lib.rs"), "Core:src/lib.rs");
  EXPECT_EQ(strip_repo_prefix("core", "corex:a"), "corex:a");
}

TEST(ToolResultTest, FormatAndEnvelopes) {
  EXPECT_EQ(*opt_format(Json{{"format", nullptr}}, OutputFormat::kJson), OutputFormat::kJson);
  EXPECT_EQ(*opt_format(Json::array(), OutputFormat::kText), OutputFormat::kText);
  EXPECT_EQ(*opt_format(Json{{"format", "json"}}, OutputFormat::kText), OutputFormat::kJson);
  for (const char* bad : {"\"JSON\"", "\"\"", "1", "[]"}) {
    auto r = opt_format(Json{{"format", Json::parse(bad)}}, OutputFormat::kText);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "'format' must be \"text\" or \"json\"");
    // The byte length is pinned too, so any change in the quoting of the message fails this test.
    EXPECT_EQ(r.error().message.size(), 33u);
  }
  // The expected texts show members in sorted order and compact output.
  EXPECT_EQ(dump_json(plain_result("")), R"({"content":[{"text":"","type":"text"}]})");
  // The inner JSON is dumped into a string: its quotes are escaped, keys are sorted (a before b)
  // and non-ASCII text stays unescaped.
  EXPECT_EQ(dump_json(text_result(Json{{"b", 1}, {"a", "é"}})),
            R"({"content":[{"text":"{\"a\":\"é\",\"b\":1}","type":"text"}]})");
  EXPECT_EQ(dump_json(error_response(nullptr, -32602, "m")),
            R"({"error":{"code":-32602,"message":"m"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(dump_json(result_response("x", Json::object())),
            R"({"id":"x","jsonrpc":"2.0","result":{}})");

  // Mixed case "Json" stays text, while exactly "JSON" gives JSON. The variable is unset
  // afterwards so other tests see the default.
  setenv("KORVANE_MCP_FORMAT", "Json", 1);
  EXPECT_EQ(output_format_from_env(), OutputFormat::kText);
  setenv("KORVANE_MCP_FORMAT", "JSON", 1);
  EXPECT_EQ(output_format_from_env(), OutputFormat::kJson);
  unsetenv("KORVANE_MCP_FORMAT");
}

TEST(ToolTableTest, ThirteenToolsAndTheRemoteNine) {
  Json tools = tools_list()["tools"];
  ASSERT_EQ(tools.size(), 13u);
  EXPECT_EQ(tools.front()["name"], "code_search");
  EXPECT_EQ(tools.back()["name"], "read_span");
  // No tool schema may carry a "default" member anywhere in its text.
  EXPECT_EQ(dump_json(tools).find("\"default\""), std::string::npos);
  for (const Json& t : tools) {
    ASSERT_TRUE(t["inputSchema"]["required"].is_array());
    if (t["name"] == "index_stats") {
      EXPECT_EQ(t["inputSchema"]["properties"], Json::object());
    }
  }
  // The limit schema of the third tool must equal that of the first.
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["limit"],
            tools[0]["inputSchema"]["properties"]["limit"]);
  Json remote = remote_tools(tools);
  std::vector<std::string> names;
  for (const Json& t : remote) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"code_search", "semantic_search", "code_grep",
                                             "list_files", "find_symbol", "who_calls",
                                             "impact_of_symbol", "file_outline", "read_span"}));
  Json odd = Json::array({Json{{"name", 3}}, Json{{"x", 1}}});
  // Two malformed entries in, two out: remote_tools is expected to keep entries whose name is not
  // a string or is missing.
  EXPECT_EQ(remote_tools(odd).size(), 2u);
}

}  // namespace
}  // namespace korvane::mcp
