/*
 * Tests the embedder end to end. from_env is run against fake environments, and embed against a
 * loopback HTTP server that answers with scripted replies or a handler and records each request.
 * Helpers build the exact request bodies and replies that the cases compare, and each table-driven
 * test names its failing case through SCOPED_TRACE. Later tests cover the bearer header,
 * credentials removed from error URLs, an empty call against a closed port, and concurrent calls
 * that must match a single-threaded result.
 */
#include "embed/http_embedder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback_http_server.h"
#include "embed/test_env.h"
#include "types/json.h"

namespace korvane::embed {
namespace {

using Reply = LoopbackHttpServer::Reply;

// Texts are "t0", "t1", ..., so each text's position can be read back from a request body.
std::vector<std::string> texts_of(size_t n) {
  std::vector<std::string> t;
  for (size_t i = 0; i < n; ++i) t.push_back("t" + std::to_string(i));
  return t;
}

// Builds the exact body expected for texts from..to-1, with keys in the order embed writes them.
// input_body(32, 33, "m") gives {"input":["t32"],"model":"m"}.
std::string input_body(size_t from, size_t to, std::string_view model) {
  std::string s = "{\"input\":[";
  for (size_t i = from; i < to; ++i) s += (i > from ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  return s + "],\"model\":\"" + std::string(model) + "\"}";
}

// A reply of `n` items, each the embedding [3, 4] (normalised: [0.6, 0.8]).
std::string data_of(size_t n) {
  std::string s = "{\"data\":[";
  for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"embedding\":[3,4]}";
  return s + "]}";
}

// "1,0,0,...": n numbers.
std::string numbers(size_t n) {
  std::string s = "1";
  for (size_t i = 1; i < n; ++i) s += ",0";
  return s;
}

// Gives the expected vector for replies that are not already unit length; unit(3, 4) is {0.6,
// 0.8}.
Vector unit(float a, float b) {
  float n = std::sqrt(a * a + b * b);
  return {a / n, b / n};
}

TEST(HttpEmbedderTest, FromEnvReadsTheVariables) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string want_error;
    HttpEmbedder::Config want;
  };
  // The environment lookup treats this value as not UTF-8. For base and model that means "not
  // set"; for dim and key it means the default.
  const std::string bad_utf8 = "\xc3\x28";
  const Case cases[] = {
      {"plain",
       {{"KORVANE_EMBED_BASE", "http://h/"}, {"KORVANE_EMBED_MODEL", "m"}},
       "",
       {"http://h", "m", "", 1024}},
      {"two slashes and a path",
       {{"KORVANE_EMBED_BASE", " http://h/api//"},
        {"KORVANE_EMBED_MODEL", " m "},
        {"KORVANE_EMBED_KEY", "k"},
        {"KORVANE_EMBED_DIM", "+768"}},
       "",
       {" http://h/api", " m ", "k", 768}},
      {"empty base",
       {{"KORVANE_EMBED_BASE", ""}, {"KORVANE_EMBED_MODEL", "m"}},
       "",
       {"", "m", "", 1024}},
      {"dim 0 is 1",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", "m"}, {"KORVANE_EMBED_DIM", "0"}},
       "",
       {"b", "m", "", 1}},
      {"dim empty",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", "m"}, {"KORVANE_EMBED_DIM", ""}},
       "",
       {"b", "m", "", 1024}},
      {"dim not a number",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", "m"}, {"KORVANE_EMBED_DIM", "12x"}},
       "",
       {"b", "m", "", 1024}},
      {"dim with a space",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", "m"}, {"KORVANE_EMBED_DIM", " 12"}},
       "",
       {"b", "m", "", 1024}},
      {"dim negative",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", "m"}, {"KORVANE_EMBED_DIM", "-5"}},
       "",
       {"b", "m", "", 1024}},
      {"dim overflows",
       {{"KORVANE_EMBED_BASE", "b"},
        {"KORVANE_EMBED_MODEL", "m"},
        {"KORVANE_EMBED_DIM", "18446744073709551616"}},
       "",
       {"b", "m", "", 1024}},
      {"dim not UTF-8",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", "m"}, {"KORVANE_EMBED_DIM", bad_utf8}},
       "",
       {"b", "m", "", 1024}},
      {"key not UTF-8 is no key",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", "m"}, {"KORVANE_EMBED_KEY", bad_utf8}},
       "",
       {"b", "m", "", 1024}},
      {"no base", {{"KORVANE_EMBED_MODEL", "m"}}, "KORVANE_EMBED_BASE is not set", {}},
      {"base not UTF-8",
       {{"KORVANE_EMBED_BASE", bad_utf8}, {"KORVANE_EMBED_MODEL", "m"}},
       "KORVANE_EMBED_BASE is not set",
       {}},
      {"no model", {{"KORVANE_EMBED_BASE", "b"}}, "KORVANE_EMBED_MODEL is not set", {}},
      {"model not UTF-8",
       {{"KORVANE_EMBED_BASE", "b"}, {"KORVANE_EMBED_MODEL", bad_utf8}},
       "KORVANE_EMBED_MODEL is not set",
       {}},
      {"key with a line break",
       {{"KORVANE_EMBED_BASE", "b"},
        {"KORVANE_EMBED_MODEL", "m"},
        {"KORVANE_EMBED_KEY", "k\r\nX-Injected: 1"}},
       "KORVANE_EMBED_KEY holds a control character (such as a line break); it cannot be sent in "
       "a request header",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = HttpEmbedder::from_env(fake_env(c.env));
    // Error cases compare only the message, then move on without looking at a config.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->config().base, c.want.base);
    EXPECT_EQ(e->config().model, c.want.model);
    EXPECT_EQ(e->config().key, c.want.key);
    EXPECT_EQ(e->dim(), c.want.dim);
    EXPECT_EQ(e->model_id(), "http:" + c.want.model);
    // These two Embedder queries must answer false and no value for every successful case above.
    EXPECT_FALSE(e->recompute_is_cheap());
    EXPECT_FALSE(e->texts_seen().has_value());
  }
}

TEST(HttpEmbedderTest, EmbedAgainstALoopbackEndpoint) {
  LoopbackHttpServer server;
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string_view name;
    size_t texts;
    std::vector<Reply> replies;
    std::string dim = "2";                      // KORVANE_EMBED_DIM; "unset" leaves it out
    std::string key;                            // KORVANE_EMBED_KEY, unset when empty
    std::string base_tail;                      // appended to the server's base URL
    std::string want_error;                     // "{url}" stands for the request URL
    std::vector<Vector> want = {};              // checked when the call succeeds
    std::vector<std::string> want_bodies = {};  // checked when not empty
    std::string want_path = "/v1/embeddings";
  };
  // Used by the failing-second-batch case: a full first batch that succeeds before the 500
  // arrives.
  const std::string v32 = data_of(32);
  // In "index that is not unsigned", an item's key is its index when that is an unsigned integer
  // and its position otherwise, so the keys are 3, 1, 2, 3. A stable sort by key gives items 1, 2,
  // 0, 3, which is the expected list. In "index 1, 0 reorders", {0, 1} comes first because [0, 2]
  // normalises to it.
  const Case cases[] = {
      {"33 texts make two requests",
       33,
       {{200, data_of(32)}, {200, data_of(1)}},
       "2",
       "",
       "",
       "",
       std::vector<Vector>(33, unit(3, 4)),
       {input_body(0, 32, "m"), input_body(32, 33, "m")}},
      {"index 1, 0 reorders",
       2,
       {{200, R"({"data":[{"index":1,"embedding":[1,0]},{"index":0,"embedding":[0,2]}]})"}},
       "2",
       "",
       "",
       "",
       {{0, 1}, {1, 0}}},
      {"no index keeps reply order",
       2,
       {{200, R"({"data":[{"embedding":[1,0]},{"embedding":[0,2]}]})"}},
       "2",
       "",
       "",
       "",
       {{1, 0}, {0, 1}}},
      {"index that is not unsigned falls back to the position",
       4,
       {{200, R"({"data":[{"index":3,"embedding":[1,0]},{"index":-1,"embedding":[0,1]},)"
              R"({"index":1.5,"embedding":[3,4]},{"index":"0","embedding":[4,3]}]})"}},
       "2",
       "",
       "",
       "",
       {{0, 1}, unit(3, 4), {1, 0}, unit(4, 3)}},
      {"equal indices keep reply order",
       2,
       {{200, R"({"data":[{"index":0,"embedding":[1,0]},{"index":0,"embedding":[0,1]}]})"}},
       "2",
       "",
       "",
       "",
       {{1, 0}, {0, 1}}},
      {"a repeated member counts by its last occurrence",
       1,
       {{200, R"({"data":[{"embedding":[9,9],"index":5,"embedding":[1,0]}]})"}},
       "2",
       "",
       "",
       "",
       {{1, 0}}},
      {"all-zero vector unchanged",
       1,
       {{200, R"({"data":[{"embedding":[0,0.0]}]})"}},
       "2",
       "",
       "",
       "",
       {{0, 0}}},
      {"31 items for 32 inputs",
       32,
       {{200, data_of(31)}},
       "2",
       "",
       "",
       "embeddings endpoint returned 31 vectors for 32 inputs"},
      {"768 values against the default 1024",
       1,
       {{200, "{\"data\":[{\"embedding\":[" + numbers(768) + "]}]}"}},
       "unset",
       "",
       "",
       "embedding dim 768 != configured KORVANE_EMBED_DIM 1024"},
      {"base with two trailing slashes", 1, {{200, data_of(1)}}, "2", "", "//", "", {unit(3, 4)}},
      {"base with a path",
       1,
       {{200, data_of(1)}},
       "2",
       "",
       "/api/",
       "",
       {unit(3, 4)},
       {},
       "/api/v1/embeddings"},
      {"status 500",
       1,
       {{500, "overloaded", "text/plain"}},
       "2",
       "",
       "",
       "embeddings request to {url} failed: HTTP status 500 Internal Server Error"},
      {"reply not JSON",
       1,
       {{200, "<html>", "text/html"}},
       "2",
       "",
       "",
       "embeddings response from {url} is not JSON"},
      {"no data array",
       1,
       {{200, R"({"data":{}})"}},
       "2",
       "",
       "",
       "embeddings response missing \"data\" array"},
      {"item without embedding",
       1,
       {{200, R"({"data":[{"vector":[1,0]}]})"}},
       "2",
       "",
       "",
       "embeddings response item missing \"embedding\""},
      {"element not a number",
       1,
       {{200, R"({"data":[{"embedding":[1,"0"]}]})"}},
       "2",
       "",
       "",
       "embedding element is not a number"},
      {"a failing second batch fails the call",
       40,
       {{200, v32}, {500, "", "text/plain"}},
       "2",
       "",
       "",
       "embeddings request to {url} failed: HTTP status 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues its own replies. The per-case request counts below rely on each script call
    // starting a new record.
    server.script(c.replies);
    std::map<std::string, std::string> env = {
        {"KORVANE_EMBED_BASE", server.base_url() + c.base_tail}, {"KORVANE_EMBED_MODEL", "m"}};
    // Leaving KORVANE_EMBED_DIM out makes from_env use 1024, which the 768-value case relies on.
    if (c.dim != "unset") env["KORVANE_EMBED_DIM"] = c.dim;
    auto e = HttpEmbedder::from_env(fake_env(env));
    ASSERT_TRUE(e.ok());
    auto got = e->embed(texts_of(c.texts));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      std::string want = c.want_error;
      // No error case has a base_tail, so the request URL is always the server's base plus
      // "/v1/embeddings".
      if (auto at = want.find("{url}"); at != std::string::npos) {
        want.replace(at, 5, server.base_url() + "/v1/embeddings");
      }
      EXPECT_EQ(got.error().message(), want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
    auto reqs = server.requests();
    // Ceiling division by the batch size of 32: 33 texts expect 2 requests, and 1 text expects 1.
    ASSERT_EQ(reqs.size(), (c.texts + 31) / 32);
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].path, c.want_path);
      EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
      // No case puts a key into the environment, so no Authorization header may appear.
      EXPECT_FALSE(reqs[i].has_header("Authorization"));
      if (!c.want_bodies.empty()) {
        EXPECT_EQ(reqs[i].body, c.want_bodies[i]);
      }
    }
  }
}

// Three calls share the server. First, a keyed embedder whose key becomes a bearer header and
// whose model name travels unescaped. Next, a text that is not UTF-8. Last, a base URL carrying
// credentials, whose error message must show the URL without them.
TEST(HttpEmbedderTest, KeyTravelsAsBearerAndUrlsLoseTheirPassword) {
  LoopbackHttpServer server;
  server.script({{200, data_of(1)}});
  auto with_key = HttpEmbedder::from_env(fake_env({{"KORVANE_EMBED_BASE", server.base_url()},
                                                   {"KORVANE_EMBED_MODEL", "team/model-v1"},
                                                   {"KORVANE_EMBED_KEY", "s3cret"},
                                                   {"KORVANE_EMBED_DIM", "2"}}));
  ASSERT_TRUE(with_key.ok());
  ASSERT_TRUE(with_key->embed(texts_of(1)).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].body, R"({"input":["t0"],"model":"team/model-v1"})");

  // Invalid UTF-8 in a text is sent as U+FFFD, not refused.
  server.script({{200, data_of(1)}});
  ASSERT_TRUE(with_key->embed(std::vector<std::string>{"a\xff"}).ok());
  EXPECT_EQ(server.requests().at(0).body,
            "{\"input\":[\"a\xef\xbf\xbd\"],\"model\":\"team/model-v1\"}");

  server.script({{503, "", "text/plain"}});
  std::string base = server.base_url();
  base.insert(base.find("//") + 2, "user:pw@");
  auto secret = HttpEmbedder::from_env(
      fake_env({{"KORVANE_EMBED_BASE", base}, {"KORVANE_EMBED_MODEL", "m"}}));
  ASSERT_TRUE(secret.ok());
  auto got = secret->embed(texts_of(1));
  ASSERT_FALSE(got.ok());
  // The expected message uses the plain base_url(), so any trace of the credentials fails the
  // comparison.
  EXPECT_EQ(got.error().message(),
            "embeddings request to " + server.base_url() +
                "/v1/embeddings failed: HTTP status 503 Service Unavailable");
}

TEST(HttpEmbedderTest, EmptyListSendsNothingAndClosedPortFails) {
  // Takes the port of a server whose scope has already ended, so the later call is expected to
  // fail to connect.
  int port;
  {
    LoopbackHttpServer gone;
    port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto e = HttpEmbedder::from_env(
      fake_env({{"KORVANE_EMBED_BASE", base}, {"KORVANE_EMBED_MODEL", "m"}}));
  ASSERT_TRUE(e.ok());
  // The empty call comes first and must succeed even though the port is closed, which shows that
  // it sends no request.
  auto none = e->embed({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto got = e->embed(texts_of(1));
  ASSERT_FALSE(got.ok());
  std::string prefix = "embeddings request to " + base + "/v1/embeddings failed: ";
  EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix);
  // Matches both "Connect" and "connect" in whatever transport message follows the prefix.
  EXPECT_NE(got.error().message().find("onnect"), std::string::npos) << got.error().message();
}

// Runs one call alone, then eight concurrent calls over the same 70 texts (batches of 32, 32 and
// 6). Every result must equal the lone one.
TEST(HttpEmbedderTest, ConcurrentCallsGetTheSameVectorsAsOne) {
  LoopbackHttpServer server;
  // Each text's vector follows from the text: [length, number after "t"].
  server.set_handler([](const LoopbackHttpServer::Request& r) {
    // The reply is computed from each request, so it does not depend on the order in which the
    // threads' requests arrive. For example, "t5" yields [2, 6] before normalisation.
    Json body = Json::parse(r.body);
    Json data = Json::array();
    for (const Json& t : body["input"]) {
      std::string s = t.get<std::string>();
      data.push_back({{"embedding", {double(s.size()), std::stod(s.substr(1)) + 1.0}}});
    }
    return Reply{200, dump_json(Json{{"data", data}})};
  });
  auto e = HttpEmbedder::from_env(fake_env({{"KORVANE_EMBED_BASE", server.base_url()},
                                            {"KORVANE_EMBED_MODEL", "m"},
                                            {"KORVANE_EMBED_DIM", "2"}}));
  ASSERT_TRUE(e.ok());
  const std::vector<std::string> texts = texts_of(70);
  auto one = e->embed(texts);
  ASSERT_TRUE(one.ok());
  // Each slot starts as an error, so a thread that never stores its result fails the check below.
  std::vector<Result<std::vector<Vector>>> results(8, Error("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = e->embed(texts); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, *one);
  }
}

}  // namespace
}  // namespace korvane::embed
