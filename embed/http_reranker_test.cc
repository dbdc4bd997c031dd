/*
 * Tests the reranker's environment handling and its exchange with a loopback server that returns
 * one scripted reply per case. Also tests the order sort_by_score gives special doubles, and the
 * order that NoopReranker keeps.
 */
#include "embed/http_reranker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/loopback_http_server.h"
#include "embed/noop_reranker.h"
#include "embed/test_env.h"

namespace korvane::embed {
namespace {

using Reply = LoopbackHttpServer::Reply;

TEST(HttpRerankerTest, FromEnv) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    bool want_some;
    std::string want_error;
    HttpReranker::Config want;
  };
  // A blank or non-UTF-8 base yields no reranker rather than an error, even with no model set,
  // whereas the embedder reports a non-UTF-8 base as unset. The configured case shows the leading
  // space kept and only the trailing slashes dropped.
  const Case cases[] = {
      {"unset", {}, false, "", {}},
      {"blank base needs no model", {{"KORVANE_RERANK_BASE", " \t\u3000\n"}}, false, "", {}},
      {"empty base", {{"KORVANE_RERANK_BASE", ""}}, false, "", {}},
      {"base not UTF-8", {{"KORVANE_RERANK_BASE", "\xc3\x28"}}, false, "", {}},
      {"model missing",
       {{"KORVANE_RERANK_BASE", "http://h"}},
       false,
       "KORVANE_RERANK_BASE is set but KORVANE_RERANK_MODEL is not",
       {}},
      {"configured",
       {{"KORVANE_RERANK_BASE", " http://h/r//"},
        {"KORVANE_RERANK_MODEL", "rm"},
        {"KORVANE_RERANK_KEY", "k"}},
       true,
       "",
       {" http://h/r", "rm", "k"}},
      {"key with a control character",
       {{"KORVANE_RERANK_BASE", "http://h"},
        {"KORVANE_RERANK_MODEL", "rm"},
        {"KORVANE_RERANK_KEY", "k\x01"}},
       false,
       "KORVANE_RERANK_KEY holds a control character (such as a line break); it cannot be sent in "
       "a request header",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HttpReranker::from_env(fake_env(c.env));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // want_some separates "no reranker" from a configured one; only a configured one has a config
    // to check.
    ASSERT_EQ(r->has_value(), c.want_some);
    if (!c.want_some) continue;
    EXPECT_EQ((*r)->config().base, c.want.base);
    EXPECT_EQ((*r)->config().model, c.want.model);
    EXPECT_EQ((*r)->config().key, c.want.key);
    EXPECT_EQ((*r)->model_id(), "http:rm");
  }
}

TEST(HttpRerankerTest, RerankAgainstALoopbackEndpoint) {
  LoopbackHttpServer server;
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string_view name;
    size_t docs;
    Reply reply;
    std::string want_error;  // "{url}" stands for the request URL
    std::vector<RerankScore> want = {};
  };
  // Expected lists are in score order: scores 0.9, 0.5, 0.2 give indices 1, 2, 0. The two 0.5
  // scores keep 2 before 0, as in the reply, and duplicate index 1 yields two entries, highest
  // first.
  const Case cases[] = {
      {"best first",
       3,
       {200, R"({"results":[{"index":0,"relevance_score":0.2},{"index":1,"relevance_score":0.9},)"
             R"({"index":2,"relevance_score":0.5}]})"},
       "",
       {{1, 0.9}, {2, 0.5}, {0, 0.2}}},
      {"equal scores keep reply order",
       3,
       {200, R"({"results":[{"index":2,"relevance_score":0.5},{"index":0,"relevance_score":0.5},)"
             R"({"index":1,"relevance_score":1}]})"},
       "",
       {{1, 1.0}, {2, 0.5}, {0, 0.5}}},
      {"duplicates and left-out documents pass",
       3,
       {200,
        R"({"results":[{"index":1,"relevance_score":-2},{"index":1,"relevance_score":3,"x":0}]})"},
       "",
       {{1, 3.0}, {1, -2.0}}},
      {"empty results", 2, {200, R"({"results":[]})"}, "", {}},
      {"index equal to the count",
       2,
       {200, R"({"results":[{"index":2,"relevance_score":1}]})"},
       "rerank result index 2 out of range (2 docs)"},
      {"index -1",
       2,
       {200, R"({"results":[{"index":-1,"relevance_score":1}]})"},
       "rerank result missing \"index\""},
      {"fractional index",
       2,
       {200, R"({"results":[{"index":0.5,"relevance_score":1}]})"},
       "rerank result missing \"index\""},
      {"result not an object", 2, {200, R"({"results":[1]})"}, "rerank result missing \"index\""},
      {"score missing",
       2,
       {200, R"({"results":[{"index":0,"relevance_score":"1"}]})"},
       "rerank result missing \"relevance_score\""},
      {"no results array",
       2,
       {200, R"({"result":[]})"},
       "rerank response missing \"results\" array"},
      {"not JSON", 2, {200, "results", "text/plain"}, "rerank response from {url} is not JSON"},
      {"status 404",
       2,
       {404, "", "text/plain"},
       "rerank request to {url} failed: HTTP status 404 Not Found"},
  };
  // A trailing "/" on the base must still give the path "/rerank".
  auto r = HttpReranker::from_env(
      fake_env({{"KORVANE_RERANK_BASE", server.base_url() + "/"}, {"KORVANE_RERANK_MODEL", "rm"}}));
  ASSERT_TRUE(r.ok() && r->has_value());
  const HttpReranker& reranker = **r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script({c.reply});
    std::vector<std::string> docs;
    for (size_t i = 0; i < c.docs; ++i) docs.push_back("d" + std::to_string(i));
    auto got = reranker.rerank("q", docs);
    auto reqs = server.requests();
    // Every case, failing ones included, makes exactly one request, since all the checks run on
    // the reply.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/rerank");
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      std::string want = c.want_error;
      // {url} is the base without its trailing slash plus "/rerank".
      if (auto at = want.find("{url}"); at != std::string::npos) {
        want.replace(at, 5, server.base_url() + "/rerank");
      }
      EXPECT_EQ(got.error().message(), want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }

  // No documents: the request still goes out, with the keys in sorted order.
  server.script({{200, R"({"results":[]})"}});
  // The quotes in the query must come out escaped in the body.
  auto none = reranker.rerank("why \"x\"", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"documents":[],"model":"rm","query":"why \"x\""})");
}

TEST(HttpRerankerTest, SortFollowsTheTotalOrderOfDoubles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Negating the quiet NaN sets its sign bit, giving a NaN that must sort below -inf.
  std::vector<RerankScore> s = {{0, 1.0},  {1, -nan}, {2, inf}, {3, nan},
                                {4, -0.0}, {5, 0.0},  {6, -inf}};
  sort_by_score(s);
  std::vector<size_t> order;
  for (const RerankScore& x : s) order.push_back(x.index);
  // Expected order: NaN (3) above inf (2), then 1.0 (0), +0.0 (5) above -0.0 (4), then -inf (6),
  // with the negative NaN (1) last.
  EXPECT_EQ(order, (std::vector<size_t>{3, 2, 0, 5, 4, 6, 1}));
}

TEST(NoopRerankerTest, KeepsTheGivenOrder) {
  NoopReranker noop;
  EXPECT_EQ(noop.model_id(), "noop");
  // The no-op reranker must return nothing for no documents, and otherwise every index in the
  // given order with score 0.
  auto none = noop.rerank("q", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto three = noop.rerank("q", std::vector<std::string>{"a", "b", "c"});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, (std::vector<RerankScore>{{0, 0.0}, {1, 0.0}, {2, 0.0}}));
}

}  // namespace
}  // namespace korvane::embed
