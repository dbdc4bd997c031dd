/*
 * Exercises HttpServer end to end over loopback: start() builds a Router behind token
 * authentication, binds on a port the system picks and runs the server on its own thread, and
 * tests drive it with curl or raw sockets. The /hold routes park their handler under hold_mu_
 * until release() lets them go, recording in started_ and running_ who began and who is running.
 * Tests use this to fill worker or blocking threads and watch queueing through server_->waiting().
 * finish() must release every hold before joining clients and stopping the server; otherwise held
 * handlers keep clients and the server thread waiting up to 20 s.
 */
#include "app/serve/http_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

using namespace std::chrono_literals;
using testing::curl;
using testing::raw_status;
using testing::RawConn;

// The header that passes the token authentication start() configures; requests without it get 401
// before any routing.
const std::string kAuth = "Authorization: Bearer T";

// A transport with small limits over a few test routes, behind token authentication ("T").
class HttpServerTest : public ::testing::Test {
 protected:
  // The worker and blocking counts from the arguments overwrite those fields of `limits`, so a
  // caller setting them inside `limits` has no effect.
  void start(ServerLimits limits = {}, unsigned workers = 2, unsigned blocking = 1) {
    auto router = std::make_shared<Router>();
    auto auth = std::make_shared<AuthState>(testing::token_auth("T"));
    // The shared_ptr capture keeps the authentication state alive for as long as the router holds
    // this lambda.
    router->authenticate = [auth](const RequestHead& h, bool may_block) {
      return auth_middleware(*auth, h, may_block);
    };
    router->add("GET", "/ok", [](HttpRequest&) { return json_reply(200, Json{{"ok", true}}); });
    RouteOptions small;
    small.reads_body = true;
    // A 1024-byte cap: the tests send 2000 bytes to get 413 and 500 bytes to get through.
    small.body_limit = 1024;
    router->add(
        "POST", "/echo",
        [](HttpRequest& r) {
          return json_reply(200, Json{{"bytes", r.body.size()}, {"body", r.body}});
        },
        small);
    // Starts as a copy of `small`, so /echo-blocking keeps reads_body and the 1024-byte cap but
    // runs on the blocking pool.
    RouteOptions off = small;
    off.blocking = true;
    router->add(
        "POST", "/echo-blocking",
        [](HttpRequest& r) {
          return json_reply(200, Json{{"bytes", r.body.size()}});
        },
        off);
    router->add("GET", "/boom",
                [](HttpRequest&) -> HttpResponse { throw std::runtime_error("kaput"); });
    // Holds its thread until the test lets it go (20 s at most), recording who started when and
    // who runs it at once.
    auto hold = [this](HttpRequest& r) {
      // The lock is held for the whole handler; wait_for gives it up while waiting, so other held
      // handlers and the test can proceed.
      std::unique_lock<std::mutex> lock(hold_mu_);
      // A request with no team user is recorded under the empty string.
      const std::string who(r.team_user.value_or(""));
      started_.push_back(who);
      running_[who]++;
      // Wakes wait_held callers so their predicates over started_ and running_ are checked again.
      hold_cv_.notify_all();
      // Returns on release_all_ or a pending release; after 20 s it returns anyway, so a test that
      // never releases still ends.
      hold_cv_.wait_for(lock, 20s, [this] { return release_all_ || releases_ > 0; });
      // Consumes one single release unless all were released: release(1) with three handlers held
      // lets exactly one through.
      if (!release_all_ && releases_ > 0) releases_--;
      running_[who]--;
      return json_reply(200, Json{{"held", who}});
    };
    router->add("GET", "/hold", hold);
    RouteOptions pool;
    pool.blocking = true;
    // Same handler on the blocking pool; the order of started_ on this route shows how the pool
    // hands out threads.
    router->add("GET", "/hold-blocking", hold, pool);
    limits.worker_threads = workers;
    limits.blocking_threads = blocking;
    // Port 0 lets the system choose; port() reports the choice for base_ and RawConn.
    auto s = HttpServer::bind("127.0.0.1", 0, router, limits);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    server_ = std::move(*s);
    // run() blocks until stop(), so it gets a thread of its own, joined in finish().
    thread_ = std::thread([this] { server_->run(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override { finish(); }

  // Lets every held request go, waits for the clients, and stops the server.
  void finish() {
    // Release first: a held handler would otherwise keep its curl client, and so the joins below,
    // waiting up to 20 s.
    release(0, true);
    for (std::thread& t : clients_) t.join();
    clients_.clear();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    // Clearing the record lets a test call start() again, as OneCallerAloneUsesEveryThread does,
    // from a clean state.
    std::lock_guard<std::mutex> lock(hold_mu_);
    release_all_ = false;
    releases_ = 0;
    started_.clear();
    running_.clear();
    statuses_.clear();
  }

  // Sends GET `path` as team user `who` from a client thread of its own; its status lands in
  // statuses_[index].
  void send_as(const std::string& who, const std::string& path) {
    // The slot is reserved under the lock before the thread starts, so statuses_ follows call
    // order even when clients finish out of order.
    size_t index;
    {
      std::lock_guard<std::mutex> lock(hold_mu_);
      index = statuses_.size();
      statuses_.push_back(0);
    }
    clients_.emplace_back([this, who, path, index] {
      const int status = curl({"-H", kAuth, "-H", "X-Korvane-User: " + who, base_ + path}).status;
      std::lock_guard<std::mutex> lock(hold_mu_);
      statuses_[index] = status;
    });
  }
  // `n` adds single releases; `all` sets a flag that stays set until finish() clears it.
  void release(int n, bool all = false) {
    {
      std::lock_guard<std::mutex> lock(hold_mu_);
      releases_ += n;
      release_all_ = release_all_ || all;
    }
    hold_cv_.notify_all();
  }
  // Waits (20 s at most) until `done` holds, under the lock of the held requests' record.
  template <class Done>
  bool wait_held(Done done) {
    std::unique_lock<std::mutex> lock(hold_mu_);
    // The predicate runs with hold_mu_ held, so it may read started_ and running_ directly; false
    // means 20 s passed first.
    return hold_cv_.wait_for(lock, 20s, done);
  }
  // Waits (20 s at most) until `n` requests wait for a thread.
  bool wait_waiting(size_t n) {
    // 2000 polls of 10 ms make the 20 s; waiting() is polled because nothing here signals a change
    // in it.
    for (int i = 0; i < 2000; ++i) {
      if (server_->waiting() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::string base_;
  // Guards release_all_, releases_, started_, running_ and statuses_; clients_ is touched only
  // from the test thread.
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool release_all_ = false;
  int releases_ = 0;
  std::vector<std::string> started_;
  std::map<std::string, int> running_;
  std::vector<std::thread> clients_;
  std::vector<int> statuses_;
};

TEST_F(HttpServerTest, LimitsAndRefusalsOverTheWire) {
  start();
  const std::string big(2000, 'x');
  const std::string ok_body(500, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Order matters: "server goes on" follows "handler throws". The 401 cases on /nope and the
  // oversized body show authentication runs before routing and the size check. "target at 28 KiB"
  // is 28672 - 8 = 28664 bytes of q plus the 6 bytes of "/ok?x=", so the target is 28670 bytes, 2
  // short of 28 KiB.
  const Case cases[] = {
      {"authorised", {"-H", kAuth, base_ + "/ok"}, 200},
      {"no credential", {base_ + "/ok"}, 401},
      {"unknown path needs the credential", {base_ + "/nope"}, 401},
      {"unknown path", {"-H", kAuth, base_ + "/nope"}, 404},
      {"oversized body, no credential: 401 first",
       {"-X", "POST", "--data-binary", big, base_ + "/echo"},
       401},
      {"oversized sized body", {"-H", kAuth, "--data-binary", big, base_ + "/echo"}, 413},
      {"oversized chunked body",
       {"-H", kAuth, "-H", "Transfer-Encoding: chunked", "--data-binary", big, base_ + "/echo"},
       413},
      {"chunked body within the limit",
       {"-H", kAuth, "-H", "Transfer-Encoding: chunked", "--data-binary", ok_body, base_ + "/echo"},
       200},
      {"blocking route", {"-H", kAuth, "--data-binary", ok_body, base_ + "/echo-blocking"}, 200},
      {"header block over 64 KiB",
       {"-H", kAuth, "-H", "X-Pad: " + std::string(70 * 1024, 'p'), base_ + "/ok"},
       431},
      {"target over 28 KiB", {"-H", kAuth, base_ + "/ok?x=" + std::string(29 * 1024, 'q')}, 414},
      {"target at 28 KiB", {"-H", kAuth, base_ + "/ok?x=" + std::string(28 * 1024 - 8, 'q')}, 200},
      {"wrong method", {"-H", kAuth, "-X", "POST", base_ + "/ok"}, 405},
      {"handler throws", {"-H", kAuth, base_ + "/boom"}, 500},
      {"server goes on", {"-H", kAuth, base_ + "/ok"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Reply r = curl(c.args);
    // On failure, the first 300 bytes of the raw reply go into the message.
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
  }
  testing::Reply r = curl({"-H", kAuth, "-X", "POST", base_ + "/ok"});
  // A 405 names the route's allowed methods in Allow.
  EXPECT_EQ(r.headers["allow"], "GET");
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"method POST not allowed on /ok"})"));
  // The transport's own refusals are JSON too.
  r = curl({"-H", kAuth, base_ + "/ok?x=" + std::string(29 * 1024, 'q')});
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"request target too long"})"));
  EXPECT_EQ(r.headers["content-type"], "application/json");
  r = curl({"-H", kAuth, base_ + "/boom"});
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"internal error"})"));
  // Bodies are passed on as sent: a gzip label decodes nothing.
  r = curl({"-H", kAuth, "-H", "Content-Encoding: gzip", "--data-binary", "not gzip at all",
            base_ + "/echo"});
  EXPECT_EQ(r.json()["body"], "not gzip at all");
}

// With Expect: 100-continue, each refused head gets its final status before any body is sent,
// since the announced body never comes; only a request passing every check gets 100.
TEST_F(HttpServerTest, ContinueOnlyAfterTheChecks) {
  start();
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"no credential", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n", 401},
      {"too large", "POST /echo HTTP/1.1\r\nHost: a\r\n" + kAuth + "\r\nContent-Length: 5000\r\n",
       413},
      {"unknown path", "POST /nope HTTP/1.1\r\nHost: a\r\n" + kAuth + "\r\nContent-Length: 10\r\n",
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    ASSERT_TRUE(conn.send(c.head + "Expect: 100-continue\r\n\r\n"));
    // Reads until the blank line that ends a status head.
    std::string got = conn.read(5s, "\r\n\r\n");
    EXPECT_EQ(raw_status(got), c.status) << got;
  }
  RawConn conn(server_->port());
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: a\r\n" + kAuth +
                        "\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  std::string got = conn.read(5s, "\r\n\r\n");
  ASSERT_EQ(raw_status(got), 100) << got;
  ASSERT_TRUE(conn.send("0123456789"));
  // A closing brace ends the JSON reply, so the read stops there rather than waiting on a
  // kept-alive connection.
  got = conn.read(5s, "}");
  EXPECT_EQ(raw_status(got), 200) << got;
  EXPECT_NE(got.find(R"("bytes":10)"), std::string::npos);
}

TEST_F(HttpServerTest, SlowClientsAreTimedOutWithoutStarvingOthers) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.idle_timeout = 300ms;
  // All three timeouts are 300 ms, well inside the 10 s each read below waits for the close.
  start(limits);
  RawConn slow_header(server_->port());
  ASSERT_TRUE(slow_header.send("GET /ok HTTP/1.1\r\nHost: a\r\n"));
  RawConn slow_body(server_->port());
  ASSERT_TRUE(slow_body.send("POST /echo HTTP/1.1\r\nHost: a\r\n" + kAuth +
                             "\r\nContent-Length: 100\r\n\r\nonly part"));
  // Connects and never sends, so only the idle or header timeout can end it.
  RawConn silent(server_->port());
  // Others are served while those wait.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl({"-H", kAuth, base_ + "/ok"}).status, 200);
  for (RawConn* c : {&slow_header, &slow_body, &silent}) {
    c->read(10s);
    EXPECT_TRUE(c->closed());
  }
  // A kept-alive connection is answered twice, then closed once idle.
  RawConn keep(server_->port());
  const std::string req = "GET /ok HTTP/1.1\r\nHost: a\r\n" + kAuth + "\r\n\r\n";
  ASSERT_TRUE(keep.send(req));
  EXPECT_EQ(raw_status(keep.read(5s, "}")), 200);
  ASSERT_TRUE(keep.send(req));
  EXPECT_EQ(raw_status(keep.read(5s, "}")), 200);
  // No third request: after 300 ms idle the server closes, and the read returns on that close.
  keep.read(10s);
  EXPECT_TRUE(keep.closed());
}

TEST_F(HttpServerTest, ConnectionsOverTheCapAreTurnedAway) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  RawConn a(server_->port()), b(server_->port());
  // Both are accepted and counted before the third arrives.
  ASSERT_TRUE(a.send("GET /ok HTTP/1.1\r\nHost: a\r\n" + kAuth + "\r\n\r\n"));
  // Reading each reply ensures a and b have been accepted and counted before c connects.
  EXPECT_EQ(raw_status(a.read(5s, "}")), 200);
  ASSERT_TRUE(b.send("GET /ok HTTP/1.1\r\nHost: a\r\n" + kAuth + "\r\n\r\n"));
  EXPECT_EQ(raw_status(b.read(5s, "}")), 200);
  RawConn c(server_->port());
  // c sends nothing; the 503 arrives unprompted on connect.
  std::string got = c.read(5s);
  EXPECT_EQ(raw_status(got), 503) << got;
}

// A caller alone (here a team user) runs on every thread at once, of either kind.
TEST_F(HttpServerTest, OneCallerAloneUsesEveryThread) {
  struct Case {
    const char* name;
    const char* path;
    unsigned workers, blocking;
    int requests;
  };
  const Case cases[] = {
      {"request threads", "/hold", 3, 1, 3},
      {"blocking pool", "/hold-blocking", 2, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own server with its own thread counts and finish() tears it down before
    // the next.
    start({}, c.workers, c.blocking);
    // Three requests match the thread count of their kind: three workers for /hold, three blocking
    // threads for /hold-blocking.
    for (int i = 0; i < c.requests; ++i) send_as("alice", c.path);
    // True only if all three of alice's requests run at once, with no per-caller cap holding any
    // back.
    EXPECT_TRUE(wait_held([&] { return running_["alice"] == c.requests; }));
    release(0, true);
    for (std::thread& t : clients_) t.join();
    clients_.clear();
    EXPECT_EQ(statuses_, std::vector<int>(size_t(c.requests), 200));
    finish();
  }
}

// While alice floods the blocking pool (two threads, both hers, three more of hers waiting), a
// request of bob waits holding no thread and takes the first thread that frees up, before her
// waiting ones; hers then run in turn.
TEST_F(HttpServerTest, AFloodLeavesAnotherCallerTheNextThread) {
  // Two worker threads and two blocking threads.
  start({}, 2, 2);
  send_as("alice", "/hold-blocking");
  send_as("alice", "/hold-blocking");
  // Both blocking threads are alice's before any more of her requests arrive.
  ASSERT_TRUE(wait_held([&] { return running_["alice"] == 2; }));
  for (int i = 0; i < 3; ++i) send_as("alice", "/hold-blocking");
  ASSERT_TRUE(wait_waiting(3));
  // A request of bob's that needs no thread of the pool is answered meanwhile.
  EXPECT_EQ(curl({"-H", kAuth, "-H", "X-Korvane-User: bob", base_ + "/ok"}).status, 200);
  send_as("bob", "/hold-blocking");
  ASSERT_TRUE(wait_waiting(4));
  // Frees one of alice's running handlers; the thread it frees should go to bob, not to her first
  // waiting request.
  release(1);
  ASSERT_TRUE(wait_held([&] { return started_.size() == 3; }));
  {
    std::lock_guard<std::mutex> lock(hold_mu_);
    EXPECT_EQ(started_[2], "bob");
  }
  release(0, true);
  for (std::thread& t : clients_) t.join();
  clients_.clear();
  EXPECT_EQ(statuses_, std::vector<int>(6, 200));
  std::lock_guard<std::mutex> lock(hold_mu_);
  // Bob third, then alice's three waiting requests in turn.
  EXPECT_EQ(started_,
            (std::vector<std::string>{"alice", "alice", "bob", "alice", "alice", "alice"}));
}

TEST_F(HttpServerTest, MalformedRequestsGet400) {
  start();
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::string auth = kAuth + "\r\n";
  // Cases without a credential still get 400, not 401: the head's form is checked before
  // authentication, duplicate Host fields included. Duplicates are matched whatever the letter
  // case, and fields merely containing the name (X-Host, X-Authorization) count as different
  // fields.
  const Case cases[] = {
      {"absolute form", "GET http://example.com/ok HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"asterisk form", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad request line", "BAD LINE\r\n\r\n", 400},
      {"two Host fields",
       "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n" + auth + "\r\n", 400},
      {"Host twice in other cases", "GET /ok HTTP/1.1\r\nhost: a\r\n" + auth + "HOST: a\r\n\r\n",
       400},
      {"two Host fields before authentication", "GET /ok HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       400},
      {"one Host field", "GET /ok HTTP/1.1\r\nHost: a\r\n" + auth + "\r\n", 200},
      {"a field named like Host", "GET /ok HTTP/1.1\r\nHost: a\r\nX-Host: b\r\n" + auth + "\r\n",
       200},
      // Whichever credential the server took, a proxy in front of it could take the other.
      {"the credential, then junk",
       "GET /ok HTTP/1.1\r\nHost: a\r\n" + auth + "Authorization: Bearer junk\r\n\r\n", 400},
      {"junk, then the credential",
       "GET /ok HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer junk\r\n" + auth + "\r\n", 400},
      {"the credential twice", "GET /ok HTTP/1.1\r\nHost: a\r\n" + auth + auth + "\r\n", 400},
      {"Authorization twice in other cases",
       "GET /ok HTTP/1.1\r\nHost: a\r\nauthorization: Bearer T\r\nAUTHORIZATION: Bearer T\r\n\r\n",
       400},
      {"a field named like Authorization",
       "GET /ok HTTP/1.1\r\nHost: a\r\nX-Authorization: Bearer junk\r\n" + auth + "\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    ASSERT_TRUE(conn.send(c.head));
    EXPECT_EQ(raw_status(conn.read(5s, "\r\n\r\n")), c.status);
  }
}

}  // namespace
}  // namespace korvane::serve
