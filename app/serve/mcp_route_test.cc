// MCP over HTTP as raw JSON-RPC through curl: single messages, batches, 202s and errors.
#include <gtest/gtest.h>

#include "app/serve/routes.h"
#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;

// Fixture whose post() sends one raw JSON-RPC body to the server's /mcp route through curl and
// returns the status, headers and body, so each test can check the exact wire form of the reply.
class McpOverHttp : public testing::ServeFixture {
 protected:
  // The body goes verbatim through --data-binary, so whitespace such as the trailing newline of
  // the " 42\n" row reaches the server. The Authorization header is added only for a non-empty
  // token, which makes post(body) unauthenticated: under ACL auth that is expected to give 401.
  Reply post(const std::string& body, const std::string& token = "") {
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary", body};
    if (!token.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer " + token);
    }
    // The URL comes after every option, once the optional Authorization header has been pushed.
    args.push_back(url("/mcp"));
    return curl(args);
  }
};

TEST_F(McpOverHttp, RawJsonRpcRows) {
  start();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;  // exact body; "*" for any
  };
  // Joins 101 identical notifications with commas (none before the first), one message over the
  // limit of 100 that the "batch over 100" row expects in its error text.
  const std::string big_batch = [] {
    std::string s = "[";
    for (int i = 0; i < 101; ++i)
      s += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"x"})";
    return s + "]";
  }();
  // Rows expected to get 202 have nothing to answer: notifications, an empty batch, a batch of
  // only notifications, an object without "id", and a bare number. A batch that gets a reply drops
  // its notification entries and keeps the others in request order; "id":null still counts as a
  // request.
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200,
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"id null is answered", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"nope"})", 202, ""},
      {"empty batch", "[]", 202, ""},
      {"batch of notifications", R"([{"method":"a"},{"method":"b"}])", 202, ""},
      {"empty object", "{}", 202, ""},
      {"number", " 42\n", 202, ""},
      {"batch keeps request order",
       R"([{"id":1,"method":"ping"},{"method":"n"},{"id":"two","method":"nope"}])", 200,
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"method not found: nope"},"id":"two","jsonrpc":"2.0"}])"},
      {"no method", R"({"id":1})", 200,
       R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"},
      {"recall refused", R"({"id":1,"method":"tools/call","params":{"name":"recall"}})", 200,
       R"({"error":{"code":-32602,"message":"unknown tool: recall"},"id":1,"jsonrpc":"2.0"})"},
      {"call without params", R"({"id":1,"method":"tools/call"})", 200,
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":1,"jsonrpc":"2.0"})"},
      {"impact_of_diff refused",
       R"({"id":1,"method":"tools/call","params":{"name":"impact_of_diff","arguments":{}}})", 200,
       R"({"error":{"code":-32602,"message":"unknown tool: impact_of_diff"},"id":1,"jsonrpc":"2.0"})"},
      {"bad format",
       R"({"id":1,"method":"tools/call","params":{"name":"find_symbol","arguments":{"name":"x","format":"xml"}}})",
       200, "*"},
      {"parse error", "{\"id\":1,", 400, "*"},
      {"trailing text", R"({"id":1,"method":"ping"} x)", 400, "*"},
      {"batch over 100", big_batch, 400,
       R"({"error":{"code":-32600,"message":"batch of 101 messages is over the limit of 100"},"id":null,"jsonrpc":"2.0"})"},
  };
  // SCOPED_TRACE labels each failure with the row name. The body is printed with a status mismatch
  // so the server's error can be seen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.reply != "*") {
      EXPECT_EQ(r.body, c.reply);
    }
    // A 202 reply must have no body and no Content-Type header.
    if (c.status == 202) {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
  }
  // The parse-error rows use "*" because the message carries parser detail. Here only the -32700
  // code, the null id and the 13-character prefix "parse error: " are pinned.
  Json parse = post("{\"id\":1,").json();
  EXPECT_EQ(parse["error"]["code"], -32700);
  EXPECT_EQ(parse["id"], nullptr);
  EXPECT_EQ(parse["error"]["message"].get<std::string>().substr(0, 13), "parse error: ");
  // The "bad format" row matches any body, so its -32602 code is checked separately here.
  EXPECT_EQ(
      post(
          R"({"id":1,"method":"tools/call","params":{"name":"find_symbol","arguments":{"name":"x","format":"xml"}}})")
          .json()["error"]["code"],
      -32602);
}

TEST_F(McpOverHttp, InitializeToolsAndCalls) {
  start();
  struct Version {
    std::string params;
    const char* want;
  };
  // Versions the server knows are echoed back. An unknown string, a number, or null params fall
  // back to "2025-03-26".
  const Version versions[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"1.0"})", "2025-03-26"},
      {R"({"protocolVersion":20250326})", "2025-03-26"},
      {"null", "2025-03-26"},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.params);
    Json r = post(R"({"id":1,"method":"initialize","params":)" + v.params + "}").json();
    EXPECT_EQ(r["result"]["protocolVersion"], v.want);
    EXPECT_EQ(r["result"]["serverInfo"], Json::parse(R"({"name":"korvane","version":"0.1.8"})"));
    EXPECT_EQ(r["result"]["capabilities"], Json::parse(R"({"tools":{}})"));
  }
  // Initialize without params. The instructions text reflects the fixture's two repositories,
  // alpha and beta.
  Json init = post(R"({"id":1,"method":"initialize"})").json();
  const std::string text = init["result"]["instructions"];
  // 50 is exactly the length of the expected prefix, so the repository count is compared in place.
  EXPECT_EQ(text.substr(0, 50), "korvane is a shared, pre-built index of 2 repo(s):");
  EXPECT_NE(text.find("Repos: alpha, beta. Paths"), std::string::npos);
  EXPECT_NE(text.find("\nPREFER these tools"), std::string::npos);

  Json list = post(R"({"id":2,"method":"tools/list"})").json();
  std::vector<std::string> names;
  for (const Json& t : list["result"]["tools"]) names.push_back(t["name"]);
  // The order is exact. "recall" and "impact_of_diff" are absent, matching the rows where they are
  // refused as unknown tools.
  EXPECT_EQ(names, (std::vector<std::string>{"code_search", "semantic_search", "code_grep",
                                             "list_files", "find_symbol", "who_calls",
                                             "impact_of_symbol", "file_outline", "read_span"}));

  // A JSON-format call answers what the JSON route answers.
  Json call =
      post(
          R"({"id":3,"method":"tools/call","params":{"name":"file_outline","arguments":{"repo":"alpha","path":"src/config.rs","format":"json"}}})")
          .json();
  // The tool's text content is itself JSON; once parsed, it must equal what a plain GET of
  // /outline returns for the same file.
  Json content = Json::parse(call["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(content, curl({url("/outline?repo=alpha&path=src/config.rs")}).json());
}

TEST_F(McpOverHttp, RestrictedCallerSeesOnlyItsRepositories) {
  // ACL auth maps each bearer token to the repositories it may see; "alpha-tok" is limited to
  // alpha.
  start(testing::acl_auth());
  Json init = post(R"({"id":1,"method":"initialize"})", "alpha-tok").json();
  const std::string text = init["result"]["instructions"];
  EXPECT_NE(text.find("index of 1 repo(s)"), std::string::npos);
  EXPECT_NE(text.find("Repos: alpha. Paths"), std::string::npos);
  Json call =
      post(
          R"({"id":2,"method":"tools/call","params":{"name":"find_symbol","arguments":{"name":"parse_config","format":"json"}}})",
          "alpha-tok")
          .json();
  const std::string found = call["result"]["content"][0]["text"];
  EXPECT_NE(found.find("alpha"), std::string::npos);
  // Searching without a repo argument still leaves out the repositories this caller may not see.
  EXPECT_EQ(found.find("beta"), std::string::npos);
  // With auth on, even ping is refused when no token is sent.
  EXPECT_EQ(post(R"({"id":1,"method":"ping"})").status, 401);
  // A token that may see no repositories still initializes, with a count of 0 and an empty
  // repository list.
  EXPECT_NE(post(R"({"id":1,"method":"initialize"})", "nobody-tok")
                .json()["result"]["instructions"]
                .get<std::string>()
                .find("index of 0 repo(s): lexical + symbols + call graph + semantic search over "
                      "source and every other text file. Repos: . Paths"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::serve
