// Every route against malformed, oversized and hostile requests: each is refused with a 4xx (or
// answered), within the test's own time limit, and the server answers the next well-formed
// request as before.
#include <gtest/gtest.h>

#include "app/serve/serve_testing.h"
#include "query/query.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;

// Builds a JSON-RPC tools/call request with id 7 and one argument, so the hostile-pattern case can
// look for "\"id\":7" in the reply.
std::string rpc_search(const std::string& tool, const std::string& key, const std::string& text) {
  return dump_json(Json{{"jsonrpc", "2.0"},
                        {"id", 7},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", {{key, text}}}}}});
}

class HostileRequests : public testing::ServeFixture {};

TEST_F(HostileRequests, RefusedOrAnsweredAndTheServerGoesOn) {
  start();
  // 1 MiB, far past the 8192-byte query limit, used as the MCP tool argument in the size cases.
  const std::string big_query(size_t(1) << 20, 'q');
  // A target of the longest query wholly in escapes plus what fills it to the 28 KiB limit.
  const std::string escaped_limit = [] {
    std::string q;
    // Each "%61" decodes to one byte, so q decodes to exactly 8192 bytes while taking 24576 bytes
    // in the target.
    for (int i = 0; i < 8192; ++i) q += "%61";
    // The 13 counts "/search?q=" (10 bytes) and "&x=" (3 bytes). 10 + 24576 + 3 + 4083 = 28672, so
    // the target is exactly 28 KiB, and one more byte must give a 414.
    return "/search?q=" + q + "&x=" + std::string(28 * 1024 - 8192 * 3 - 13, 'a');
  }();
  // Nests 100000 levels deep and is sent as a JSON body to the diff and MCP routes.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Writes the body into the fixture's temporary directory and returns curl's "@file" form, so
  // large bodies stay off the command line.
  auto file = [&](const std::string& name, const std::string& text) {
    app::testing::write_file(tmp_ / name, text);
    return "@" + (tmp_ / name);
  };
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // curl arguments before the URL
    std::string path;
    int status;
    std::string body_part;  // a part of the body, when not empty
  };
  // The MCP size cases expect status 200 with the refusal text in the body, while the same query
  // limit on /search expects 400.
  const Case cases[] = {
      {"query not UTF-8", {}, "/search?q=%FF", 400, "invalid UTF-8"},
      {"unclosed group", {}, "/search?q=/(/", 400, "invalid regex"},
      {"query at the size limit, escaped", {}, escaped_limit, 200, "\"hits\":[]"},
      {"target over the limit", {}, escaped_limit + "a", 414, "request target too long"},
      {"query over the size limit",
       {},
       "/search?q=" + std::string(8193, 'a'),
       400,
       "query too long: 8193 bytes (at most 8192)"},
      {"nested repetition", {}, "/search?q=/(a|aa)*b/", 200, "\"hits\""},
      {"repetition of repetitions", {}, "/search?q=/((a{100}){100}){100}/", 400, "invalid regex"},
      {"unbounded lines", {}, "/search?q=/(.*)*x/", 200, "\"hits\""},
      {"a thousand unbounded groups", {}, "/search?q=/(.*){1000}/", 200, "\"hits\""},
      {"a program too large to verify with", {}, "/search?q=/\\w{50}/", 400, "size limit"},
      {"word boundaries over repetitions",
       {},
       "/search?q=/\\b(\\w+\\s*)*\\b$/&mode=hybrid",
       200,
       "\"hits\""},
      {"huge limit", {}, "/search?q=parse_config&limit=18446744073709551615", 200, "alpha"},
      {"limit past 64 bits", {}, "/search?q=x&limit=18446744073709551616", 400, ""},
      {"symbol not UTF-8", {}, "/symbol/%FF%FE", 400, ""},
      {"span outside the repository", {}, "/span?repo=alpha&path=../../etc/passwd", 404, ""},
      {"outline of a NUL path", {}, "/outline?repo=alpha&path=%00", 404, ""},
      {"diff not JSON", {"-H", json, "--data-binary", "not json"}, "/impact/diff", 400, ""},
      {"diff nested deep",
       {"-H", json, "--data-binary", file("deep.json", deep)},
       "/impact/diff",
       400,
       ""},
      {"mcp: not JSON", {"-H", json, "--data-binary", "{"}, "/mcp", 400, "-32700"},
      {"mcp: not UTF-8",
       {"-H", json, "--data-binary", "{\"id\":1,\"method\":\"ping\xff\"}"},
       "/mcp",
       400,
       "-32700"},
      {"mcp: nested deep",
       {"-H", json, "--data-binary", file("deep-mcp.json", deep)},
       "/mcp",
       400,
       "-32700"},
      {"mcp: query over the size limit",
       {"-H", json, "--data-binary", file("q.json", rpc_search("code_search", "query", big_query))},
       "/mcp",
       200,
       "'query' too long: 1048576 bytes (at most 8192)"},
      {"mcp: semantic query over the size limit",
       {"-H", json, "--data-binary",
        file("s.json", rpc_search("semantic_search", "query", big_query))},
       "/mcp",
       200,
       "'query' too long"},
      {"mcp: pattern over the size limit",
       {"-H", json, "--data-binary", file("p.json", rpc_search("code_grep", "pattern", big_query))},
       "/mcp",
       200,
       "'pattern' too long"},
      {"mcp: hostile pattern",
       {"-H", json, "--data-binary", rpc_search("code_grep", "pattern", "(x+x+)+y")},
       "/mcp",
       200,
       "\"id\":7"},
      {"mcp: body over the limit",
       {"-H", json, "--data-binary", file("big.json", std::string(3 << 20, ' '))},
       "/mcp",
       413,
       ""},
      {"worktree without a user", {"--data-binary", "garbage"}, "/team/worktree", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The URL goes last, after any header and body options.
    args.push_back(url(c.path));
    Reply r = curl(args);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (!c.body_part.empty()) {
      EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body.substr(0, 300);
    }
    // After every case, a well-formed search must still get 200 with a hit from "alpha", which
    // shows the previous request left the server working.
    Reply next = curl({url("/search?q=parse_config")});
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body.find("alpha"), std::string::npos) << next.body.substr(0, 300);
  }
  // Fails to compile if the limit changes, since escaped_limit and the byte counts in the cases
  // assume 8192.
  static_assert(query::kMaxQueryBytes == 8192, "the cases above name the limit");
}

}  // namespace
}  // namespace korvane::serve
