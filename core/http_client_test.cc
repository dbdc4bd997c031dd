#include "core/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/loopback_http_server.h"

namespace korvane::http {
namespace {

Options loopback_options() {
  Options o;
  o.connect_timeout_ms = 5000;
  o.total_timeout_ms = 10000;
  return o;
}

TEST(HttpClientTest, PostSendsBodyAndHeadersAndReturnsTheReply) {
  LoopbackHttpServer server;
  ASSERT_GT(server.port(), 0);
  server.script({{201, R"({"ok":true})"}});
  HttpClient client(loopback_options());
  std::vector<Header> headers = {{"Authorization", "Bearer k"}, {"X-Extra", "1"}};
  auto r = client.post_json(server.base_url() + "/v1/x", R"({"a":1})", headers);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->header("content-type").value_or(""), "application/json");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/x");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("X-Extra"), "1");
  EXPECT_FALSE(reqs[0].has_header("Expect"));
}

TEST(HttpClientTest, GetReusesTheHandleAndReportsErrorStatusesAsReplies) {
  LoopbackHttpServer server;
  server.script({{200, "first", "text/plain"}, {500, "boom", "text/plain"}});
  HttpClient client(loopback_options());
  auto a = client.get(server.base_url() + "/list?page=1",
                      std::vector<Header>{{"User-Agent", "korvane"}});
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->body, "first");
  EXPECT_TRUE(check_status(*a).ok());
  auto b = client.get(server.base_url() + "/list?page=2");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->status, 500);
  EXPECT_EQ(b->body, "boom");
  Status s = check_status(*b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "HTTP status 500 Internal Server Error");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), "korvane");
  EXPECT_FALSE(reqs[1].has_header("User-Agent"));  // options of one call do not leak into the next
}

TEST(HttpClientTest, RefusesOversizedBodiesRedirectsAndPlainHttpToOtherHosts) {
  LoopbackHttpServer server;
  server.script({{200, std::string(2000, 'x'), "text/plain"}});
  Options small = loopback_options();
  small.max_body_bytes = 1000;
  HttpClient client(small);
  auto big = client.get(server.base_url() + "/");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "reply body is larger than 1000 bytes");

  // A redirect is handed back, not followed.
  server.set_handler([](const LoopbackHttpServer::Request& r) {
    if (r.path == "/moved") return LoopbackHttpServer::Reply{302, "", "text/plain"};
    return LoopbackHttpServer::Reply{200, "target", "text/plain"};
  });
  HttpClient plain(loopback_options());
  auto moved = plain.get(server.base_url() + "/moved");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);

  // https only: plain http to a host other than the loopback is refused before connecting.
  auto refused = plain.get("http://user:secret@example.invalid/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "refusing http URL (https is required except for loopback hosts): "
            "http://example.invalid/x");
  auto bad = plain.get("not a url");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid URL not a url");
}

TEST(HttpClientTest, HeaderWithLineBreakIsRefused) {
  HttpClient client(loopback_options());
  auto r =
      client.get("http://127.0.0.1:1/", std::vector<Header>{{"Authorization", "Bearer a\r\nX: y"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "header Authorization holds a line break or a colon");
}

TEST(HttpClientTest, ClosedPortIsAnError) {
  int port;
  {
    LoopbackHttpServer gone;
    port = gone.port();
  }
  HttpClient client(loopback_options());
  auto r = client.post_json("http://127.0.0.1:" + std::to_string(port) + "/x", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Failed to connect"), std::string::npos)
      << r.error().message();
}

TEST(HttpClientTest, RedactUrlAndLoopbackHosts) {
  struct Case {
    std::string_view url, want;
  };
  const Case cases[] = {
      {"https://user:pw@host:8080/p?q=1", "https://host:8080/p?q=1"},
      {"http://token@host/a@b", "http://host/a@b"},
      {"http://a:b@c@host", "http://host"},
      {"https://host/path", "https://host/path"},
      {"user:pw@host/x", "host/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.want);
  }
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("127.8.9.10"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  EXPECT_FALSE(is_loopback_host("localhost.example.com"));
  EXPECT_FALSE(is_loopback_host("::2"));
}

}  // namespace
}  // namespace korvane::http
