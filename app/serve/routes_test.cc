/*
 * Starts the test server and drives it with curl, checking each route's status codes, JSON error
 * bodies and Allow headers, the order in which /search validates its parameters, the agreement of
 * search hits with the command line, the span, symbol and impact rules, and that a reload replaces
 * the shared engine only when the new index opens. Each test calls start() before building request
 * URLs, and case tables run under SCOPED_TRACE so a failure names its request.
 */
#include "app/serve/routes.h"

#include <gtest/gtest.h>

#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;
using testing::ServeFixture;

class ServeRoutes : public ServeFixture {};

TEST_F(ServeRoutes, EveryRouteAndMethod) {
  start();
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::vector<std::string> extra = {};
  };
  // The 404 rows trace the router: "/symbol/" leaves its `{name}` piece empty, "/symbol/a/b" and
  // "/search/" have one segment too many, and "/%73earch" is compared undecoded. The team routes
  // answer 400, not 404, so a route was found for them.
  const Case cases[] = {
      {"GET", "/health", 200},
      {"GET", "/stats", 200},
      {"GET", "/search?q=parse_config", 200},
      {"GET", "/symbol/parse_config", 200},
      {"GET", "/calls/parse_config", 200},
      {"GET", "/impact/symbol?name=parse_config", 200},
      {"POST", "/impact/diff", 200, {"-H", json, "--data", R"({"repo":"alpha","diff":""})"}},
      {"GET", "/outline?repo=alpha&path=src/config.rs", 200},
      {"GET", "/span?repo=alpha&path=src/config.rs", 200},
      {"POST", "/admin/reload", 200},
      {"POST", "/admin/embed", 200},
      {"GET", "/embcas/stats", 200},
      {"POST", "/team/worktree", 400},
      {"GET", "/team/overlays", 400},
      {"POST", "/mcp", 200, {"--data", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}},
      {"GET", "/mcp", 405},
      {"DELETE", "/mcp", 405},
      {"PUT", "/mcp", 405},
      {"POST", "/search?q=x", 405},
      {"DELETE", "/health", 405},
      {"GET", "/nope", 404},
      {"GET", "/symbol/", 404},
      {"GET", "/symbol/a/b", 404},
      {"GET", "/search/", 404},
      {"GET", "/%73earch?q=x", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // curl takes the method, then the case's extra headers and data, then the URL as its last
    // argument.
    std::vector<std::string> args = {"-X", c.method};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(url(c.path));
    Reply r = curl(args);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 400);
    // Refusals are JSON like every other answer.
    if (c.status == 404 || c.status == 405) {
      // Refusals from the router and from handlers alike must be a JSON object holding a single
      // string "error".
      EXPECT_EQ(r.headers["content-type"], "application/json") << r.raw.substr(0, 400);
      const Json body = r.json();
      EXPECT_TRUE(body.is_object() && body.size() == 1 && body.value("error", Json()).is_string())
          << r.body;
    }
  }
  EXPECT_EQ(curl({url("/nope")}).body, R"({"error":"no route for GET /nope"})");
  EXPECT_EQ(curl({url("/health")}).body, R"({"ok":true})");
  // PUT's list shows GET is registered for /mcp, so GET reaches a handler that answers 405 with
  // Allow: POST itself rather than the router's list of all three methods.
  EXPECT_EQ(curl({url("/mcp")}).headers["allow"], "POST");
  EXPECT_EQ(curl({"-X", "PUT", url("/mcp")}).headers["allow"], "POST,GET,DELETE");
  EXPECT_EQ(curl({"-X", "POST", url("/search")}).headers["allow"], "GET");
}

// Every byte of `text` as a percent escape: the longest form a query takes in a target.
std::string percent_escaped(const std::string& text) {
  // Each byte becomes '%' and two uppercase hex digits, high nibble then low: 'x' (0x78) gives
  // "%78", so 8192 bytes grow to 24576 characters.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The rows fix which error wins when several apply: a missing q beats a bad mode, a bad mode beats
// a bad rerank, a bad rerank value beats a bad fusion, and rerank=1 without hybrid beats a bad
// fusion. Mode and fusion names are case-sensitive, "true" counts as rerank 1, and the default
// mode is not hybrid.
TEST_F(ServeRoutes, SearchChecksInOrder) {
  start();
  struct Case {
    std::string query;
    int status;
    std::string body;  // the whole body for JSON errors, a prefix for plain-text ones
  };
  // An empty q is refused except in hybrid mode; unknown parameters are ignored even when repeated
  // while a repeated q is not; and the 8192-byte cap applies to the decoded query, so the fully
  // escaped 8192 bytes pass.
  const Case cases[] = {
      {"", 400, R"({"error":"missing query parameter 'q'"})"},
      {"mode=bogus", 400, R"({"error":"missing query parameter 'q'"})"},
      {"q=x&mode=Hybrid&rerank=2", 400,
       R"j({"error":"invalid mode 'Hybrid' (expected lexical|semantic|hybrid|bm25)"})j"},
      {"q=x&mode=BM25", 400,
       R"j({"error":"invalid mode 'BM25' (expected lexical|semantic|hybrid|bm25)"})j"},
      {"q=x&mode=bm25&rerank=1", 400, R"({"error":"rerank=1 requires mode=hybrid"})"},
      {"q=x&mode=bm25&fusion=combmnz", 400, R"({"error":"fusion requires mode=hybrid"})"},
      {"q=x&mode=bm25", 200, R"({"hits":[]})"},
      {"q=x&rerank=yes&fusion=bad", 400,
       R"j({"error":"invalid rerank value 'yes' (expected 0|1)"})j"},
      {"q=x&rerank=true&fusion=bad", 400, R"({"error":"rerank=1 requires mode=hybrid"})"},
      {"q=x&rerank=1&mode=semantic", 400, R"({"error":"rerank=1 requires mode=hybrid"})"},
      {"q=x&fusion=RRF", 400, R"j({"error":"invalid fusion 'RRF' (expected rrf|combmnz)"})j"},
      {"q=x&fusion=combmnz&mode=semantic", 400, R"({"error":"fusion requires mode=hybrid"})"},
      {"q=", 400, R"({"error":"empty query"})"},
      {"q=%2F(%2F", 400, "{\"error\":\"invalid regex /(/ "},
      {"q=x&rerank=0&fusion=rrf&mode=lexical", 200, ""},
      // No vector plane yet: the semantic legs find nothing.
      {"q=x&mode=semantic&fusion=rrf", 200, R"({"hits":[]})"},
      {"q=x&mode=hybrid&fusion=combmnz&rerank=1", 200, ""},
      {"q=&mode=hybrid", 200, ""},  // the empty text reaches the engine
      {"q=x&limit=0", 200, ""},
      {"q=x&unknown=1&unknown=2", 200, ""},
      {"q=x&limit=", 400,
       R"({"error":"Failed to deserialize query string: limit: cannot parse integer from empty string"})"},
      {"q=x&limit=ten", 400,
       R"({"error":"Failed to deserialize query string: limit: invalid digit found in string"})"},
      {"q=x&limit=-1", 400,
       R"({"error":"Failed to deserialize query string: limit: invalid digit found in string"})"},
      {"q=x&limit=99999999999999999999", 400,
       R"({"error":"Failed to deserialize query string: limit: number too large to fit in target type"})"},
      {"q=x&q=y", 400, R"({"error":"Failed to deserialize query string: duplicate field `q`"})"},
      {"q=%FF", 400, "{\"error\":\"Failed to deserialize query string: invalid UTF-8"},
      // The query's own limit answers a long query, not the request target's.
      {"q=" + std::string(8192, 'x'), 200, ""},
      {"q=" + std::string(8193, 'x'), 400,
       R"j({"error":"query too long: 8193 bytes (at most 8192)"})j"},
      {"q=" + percent_escaped(std::string(8192, 'x')) + "&mode=hybrid&fusion=combmnz&limit=1", 200,
       ""},
      {"q=" + percent_escaped(std::string(8193, 'x')), 400,
       R"j({"error":"query too long: 8193 bytes (at most 8192)"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    Reply r = curl({url("/search?" + c.query)});
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    // Every answer, success or refusal, is JSON.
    EXPECT_EQ(r.headers["content-type"], "application/json");
    if (c.body.empty()) continue;
    // A body ending in '}' is compared whole; the others are prefixes for messages whose tails
    // vary, and an empty body skips the check.
    if (c.body.back() == '}') {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
    }
  }
}

TEST_F(ServeRoutes, SearchHitsEqualTheCommandLine) {
  start();
  for (const char* q : {"parse_config", "fn load", "/parse_\\w+/ lang:python", "settings"}) {
    SCOPED_TRACE(q);
    // -G with --data-urlencode puts the encoded q in the query string, so regex and spaced queries
    // arrive intact.
    Reply r = curl({"-G", "--data-urlencode", std::string("q=") + q, url("/search")});
    ASSERT_EQ(r.status, 200) << r.body;
    auto cli = app::testing::run_in_process({"--data-dir", data_, "search", q, "--json"});
    ASSERT_EQ(cli.status, 0) << cli.err;
    Json want = Json::parse(cli.out);
    Json got = r.json();
    EXPECT_EQ(got["hits"], want["hits"]);
    EXPECT_EQ(got["truncated"], want["truncated"]);
    // took_ms differs between runs, so only its type is compared.
    EXPECT_TRUE(got["took_ms"].is_number_unsigned());
    EXPECT_FALSE(got["hits"].empty());
  }
  // limit=1: one hit, and the cut shows.
  Json one = curl({url("/search?q=parse_config&limit=1")}).json();
  EXPECT_EQ(one["hits"].size(), 1u);
  EXPECT_EQ(one["truncated"], true);
}

TEST_F(ServeRoutes, SymbolCallsOutlineAndSpan) {
  start();
  Json defs = curl({url("/symbol/parse_config")}).json();
  ASSERT_TRUE(defs.is_array());
  // Two definitions and two call sites of parse_config are expected from the fixture's index.
  EXPECT_EQ(defs.size(), 2u);
  Json calls = curl({url("/calls/parse_config")}).json();
  ASSERT_TRUE(calls.is_array());
  EXPECT_EQ(calls.size(), 2u);
  // The name is decoded after matching.
  EXPECT_EQ(curl({url("/symbol/parse%5Fconfig")}).json(), defs);
  // An unknown name gives an empty array, not a 404.
  EXPECT_EQ(curl({url("/symbol/nothing_like_it")}).body, "[]");
  Reply bad = curl({url("/symbol/%FF")});
  // %FF decodes to a byte that is not valid UTF-8, so match returns kBadPath and the request gets
  // 400.
  EXPECT_EQ(bad.status, 400);

  Json outline = curl({url("/outline?repo=alpha&path=src/config.rs")}).json();
  EXPECT_EQ(outline["repo"], "alpha");
  EXPECT_EQ(outline["path"], "src/config.rs");
  ASSERT_EQ(outline["items"].size(), 2u);
  EXPECT_EQ(outline["items"][0]["name"], "parse_config");

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Written with the JSON escapes \n and \" as they appear in the reply body.
  const std::string all =
      "pub fn parse_config(text: &str) -> usize {\\n    text.len()\\n}\\n\\n"
      "pub fn load() -> usize {\\n    parse_config(\\\"a\\\")\\n}\\n";
  // Span rows trace the line rules: lines count from 1 and start=0 becomes 1; an end below start
  // becomes start (3,2 gives 3..3); a start past the last line, 7 here, returns empty text with
  // end = start - 1, also at 4294967295 without wrapping; -1 and 4294967296 are refused, so both
  // bounds fit 32 bits. An empty repo counts as missing.
  const Case cases[] = {
      {"repo=alpha&path=src/config.rs", 200,
       R"({"end":7,"path":"src/config.rs","repo":"alpha","start":1,"text":")" + all + "\"}"},
      {"repo=alpha&path=src/config.rs&start=0&end=1", 200,
       R"({"end":1,"path":"src/config.rs","repo":"alpha","start":1,"text":"pub fn parse_config(text: &str) -> usize {\n"})"},
      {"repo=alpha&path=src/config.rs&start=3&end=2", 200,
       R"({"end":3,"path":"src/config.rs","repo":"alpha","start":3,"text":"}\n"})"},
      {"repo=alpha&path=src/config.rs&start=9", 200,
       R"({"end":8,"path":"src/config.rs","repo":"alpha","start":9,"text":""})"},
      {"repo=alpha&path=src/config.rs&start=4294967295", 200,
       R"({"end":4294967294,"path":"src/config.rs","repo":"alpha","start":4294967295,"text":""})"},
      {"repo=alpha&path=nope.rs", 404, R"({"error":"not indexed"})"},
      {"repo=&path=src/config.rs", 400,
       R"({"error":"missing query parameters 'repo' and 'path'"})"},
      {"path=src/config.rs", 400, R"({"error":"missing query parameters 'repo' and 'path'"})"},
      {"repo=alpha&path=src/config.rs&start=-1", 400, ""},
      {"repo=alpha&path=src/config.rs&end=4294967296", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = curl({url("/span?" + c.query)});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(curl({url("/outline?repo=alpha&path=nope.rs")}).status, 404);
  EXPECT_EQ(curl({url("/outline?repo=alpha")}).status, 400);
}

TEST_F(ServeRoutes, ImpactRoutes) {
  start();
  // Names are split at commas and trimmed, blanks are dropped and repeats kept once in first
  // order, so four pieces give two roots; a symbol report has no "changed" key.
  Json rep = curl({url("/impact/symbol?name=parse_config,%20,load,%20parse_config")}).json();
  EXPECT_EQ(rep["roots"], Json::parse(R"(["parse_config","load"])"));
  EXPECT_FALSE(rep.contains("changed"));
  EXPECT_FALSE(rep["sites"].empty());
  struct Case {
    std::string query;
    int status;
  };
  // Depth and max_sites at their integer maxima are accepted rather than refused.
  const Case cases[] = {
      {"name=,%20,", 400},
      {"", 400},
      {"name=a&depth=x", 400},
      {"name=a&depth=0&max_sites=0", 200},
      {"name=a&depth=4294967295&max_sites=18446744073709551615", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(curl({url("/impact/symbol?" + c.query)}).status, c.status);
  }
  EXPECT_EQ(curl({url("/impact/symbol?name=,")}).body,
            R"({"error":"missing query parameter 'name'"})");
  std::string many = "name=";
  // 101 names, one over kMaxImpactNames; the trailing comma's empty piece is dropped.
  for (int i = 0; i < 101; ++i) many += "n" + std::to_string(i) + ",";
  EXPECT_EQ(curl({url("/impact/symbol?" + many)}).status, 400);

  const std::string diff =
      "--- a/src/config.rs\n+++ b/src/config.rs\n@@ -2 +2 @@\n-    text.len()\n+    text.len() + "
      "1\n";
  const std::string json = "Content-Type: application/json";
  Json body{{"repo", "alpha"}, {"diff", diff}, {"base", "ignored"}, {"depth", 1}};
  Reply r = curl({"-H", json, "--data-binary", dump_json(body), url("/impact/diff")});
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = r.json();
  ASSERT_TRUE(d.contains("changed"));
  ASSERT_EQ(d["changed"].size(), 1u);
  // Its one caller is in the changed file itself, and beta's parse_config calls are Python:
  // no call site is plausible for a Rust definition.
  EXPECT_TRUE(d["sites"].empty()) << d;
  struct BodyCase {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::string big_file = tmp_.path() + "/big.json";
  // Three MiB of payload, over the 2 MiB kDefaultBodyLimit, so the route refuses it with 413
  // despite its JSON content type.
  app::testing::write_file(big_file,
                           R"({"repo":"alpha","diff":")" + std::string(3 << 20, 'a') + "\"}");
  // curl's --data without -H sends a form content type, so 415 comes from dispatch before any
  // parsing; a +json subtype with parameters passes; malformed JSON is 400 while well-formed JSON
  // with a missing or mistyped field is 422; an unregistered repo is no error, and a repo of
  // blanks counts as missing.
  const BodyCase bodies[] = {
      {"blank repo", {"-H", json, "--data", R"({"repo":" ","diff":""})"}, 400},
      {"no content type", {"--data", R"({"repo":"alpha","diff":""})"}, 415},
      {"text content type", {"-H", "Content-Type: text/plain", "--data", "{}"}, 415},
      {"json suffix type",
       {"-H", "Content-Type: application/vnd.x+json; charset=utf-8", "--data",
        R"({"repo":"alpha","diff":""})"},
       200},
      {"not JSON", {"-H", json, "--data", "{"}, 400},
      {"missing diff", {"-H", json, "--data", R"({"repo":"alpha"})"}, 422},
      {"mistyped depth", {"-H", json, "--data", R"({"repo":"alpha","diff":"","depth":-1})"}, 422},
      {"unregistered repo", {"-H", json, "--data", R"({"repo":"ghost","diff":""})"}, 200},
      {"over 2 MiB", {"-H", json, "--data-binary", "@" + big_file}, 413},
  };
  for (const BodyCase& c : bodies) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(url("/impact/diff"));
    Reply got = curl(args);
    EXPECT_EQ(got.status, c.status) << got.body.substr(0, 300);
  }
  EXPECT_EQ(curl({"-H", json, "--data", R"({"repo":" ","diff":""})", url("/impact/diff")}).body,
            R"({"error":"missing 'repo'"})");
}

TEST_F(ServeRoutes, ReloadSwapsTheSharedEngine) {
  start();
  // gamma is indexed into the same data folder after the server started, so it shows only where
  // the index is reopened.
  const std::string gamma = tmp_.path() + "/gamma";
  ASSERT_TRUE(app::testing::make_git_repo(gamma, {{"g.go", "package g\nfunc Zanzibar() {}\n"}}));
  ASSERT_EQ(app::testing::run_in_process({"--data-dir", data_, "index", gamma}).status, 0);
  // /stats opens the index afresh; /search keeps the shared engine until a reload.
  EXPECT_EQ(curl({url("/stats")}).json()["repos"].size(), 3u);
  EXPECT_TRUE(curl({url("/search?q=Zanzibar")}).json()["hits"].empty());
  // A successful reload swaps in the new engine and leaves the team generation at 1.
  EXPECT_EQ(curl({"-X", "POST", url("/admin/reload")}).body, R"({"ok":true})");
  EXPECT_EQ(curl({url("/search?q=Zanzibar")}).json()["hits"].size(), 1u);
  EXPECT_EQ(state_.team->generation.load(), 1u);

  // A broken index: the reload fails and the old engine keeps answering.
  std::filesystem::remove_all(data_ + "/shards");
  // With the shard folder holding only a file that is not a shard, the next reopen fails.
  app::testing::write_file(data_ + "/shards/shard-01JAAAAAAAAAAAAAAAAAAAAAAA.vrsk",
                           "this is no shard at all, only text long enough to be read");
  Reply r = curl({"-X", "POST", url("/admin/reload")});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"].get<std::string>().substr(0, 14), "reopen failed:");
  // The failed reload leaves the previous engine answering and the generation unchanged.
  EXPECT_EQ(curl({url("/search?q=Zanzibar")}).json()["hits"].size(), 1u);
  EXPECT_EQ(state_.team->generation.load(), 1u);
  // /stats reports the failure instead of zeros.
  EXPECT_EQ(curl({url("/stats")}).status, 500);
}

}  // namespace
}  // namespace korvane::serve
