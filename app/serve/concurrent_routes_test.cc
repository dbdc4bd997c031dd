// The server's shared state under requests of every kind at once, through 127.0.0.1: searches of
// restricted and layered views while reloads, embedding runs, overlay uploads and diff analyses
// replace what they read. Each request gets an answer of its kind (no 500, no dropped
// connection); a build with the thread sanitizer checks the threads' accesses meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/serve/jwt_testing.h"
#include "app/serve/oidc.h"
#include "app/serve/oidc_provider_testing.h"
#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;

class ConcurrentRoutes : public testing::ServeFixture {
 protected:
  // A patch of alpha made in a clone, and the commit it applies to.
  void make_patch() {
    const std::string client = tmp_.path() + "/client";
    ASSERT_EQ(app::testing::git(tmp_.path(), {"clone", "-q", alpha_, client}).status, 0);
    base_ = app::testing::git(client, {"rev-parse", "HEAD"}).out;
    while (!base_.empty() && base_.back() == '\n') base_.pop_back();
    app::testing::write_file(client + "/src/fresh.rs",
                             "pub fn brand_new_helper() -> u8 {\n    7\n}\n");
    ASSERT_EQ(app::testing::git(client, {"add", "-A"}).status, 0);
    const auto diff = app::testing::git(client, {"diff", "--cached", "--binary", base_});
    ASSERT_EQ(diff.status, 0) << diff.err;
    patch_ = tmp_.path() + "/work.patch";
    app::testing::write_file(patch_, diff.out);
    diff_body_ = tmp_.path() + "/diff.json";
    app::testing::write_file(diff_body_, dump_json(Json{{"repo", "alpha"}, {"diff", diff.out}}));
  }

  // Runs `send(client, round)` from 8 clients at once, 12 rounds each; returns what the calls
  // reported as faults (a non-empty text).
  static std::vector<std::string> from_clients(
      const std::function<std::string(int client, int round)>& send) {
    constexpr int kClients = 8;
    constexpr int kRounds = 12;
    std::mutex mu;
    std::vector<std::string> faults;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kRounds; ++i) {
          std::string fault = send(c, i);
          if (fault.empty()) continue;
          std::lock_guard<std::mutex> lock(mu);
          faults.push_back(std::move(fault));
        }
      });
    }
    for (std::thread& t : clients) t.join();
    return faults;
  }

  Reply as(const std::string& token, std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + token});
    return curl(args);
  }

  std::string base_, patch_, diff_body_;
};

TEST_F(ConcurrentRoutes, EveryKindOfRequestAtOnce) {
  start(testing::acl_auth(
      {{"admin-tok", {"*"}, "ann"}, {"alpha-tok", {"alph*"}, "al"}, {"beta-tok", {"beta"}, "bo"}}));
  make_patch();
  struct Kind {
    const char* name;
    std::function<Reply()> send;
    std::set<int> statuses;  // what this kind may answer
  };
  const std::string upload_base = "X-Korvane-Base: " + base_;
  const std::vector<Kind> kinds = {
      {"search, every repository",
       [&] { return as("admin-tok", {url("/search?q=parse_config")}); },
       {200}},
      {"search, restricted",
       [&] { return as("alpha-tok", {url("/search?q=parse_config&limit=5")}); },
       {200}},
      {"semantic search, restricted",
       [&] { return as("beta-tok", {url("/search?q=read%20settings&mode=hybrid")}); },
       {200}},
      {"symbol", [&] { return as("alpha-tok", {url("/symbol/parse_config")}); }, {200}},
      {"stats", [&] { return as("beta-tok", {url("/stats")}); }, {200}},
      {"reload",
       [&] {
         return as("admin-tok", {"-X", "POST", url("/admin/reload")});
       },
       {200}},
      {"embedding run",
       [&] {
         return as("admin-tok", {"-X", "POST", url("/admin/embed")});
       },
       {200, 409}},
      {"overlay upload",
       [&] {
         return as("alpha-tok", {"-H", "X-Korvane-Repo: alpha", "-H", upload_base, "--data-binary",
                                 "@" + patch_, url("/team/worktree")});
       },
       {200, 409}},
      {"diff analysis",
       [&] {
         return as("alpha-tok", {"-H", "Content-Type: application/json", "--data-binary",
                                 "@" + diff_body_, url("/impact/diff")});
       },
       {200, 503}},
      {"mcp call",
       [&] {
         return as(
             "alpha-tok",
             {"-H", "Content-Type: application/json", "-H",
              "Accept: application/json, text/event-stream", "--data-binary",
              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_symbol","arguments":{"name":"parse_config"}}})",
              url("/mcp")});
       },
       {200}},
  };
  const std::vector<std::string> faults = from_clients([&](int c, int i) -> std::string {
    // Each round, clients c and c + 5 send the same kind (two uploads of one overlay, two
    // embedding runs meet) beside the other kinds.
    const Kind& k = kinds[size_t(2 * c + i) % kinds.size()];
    Reply r = k.send();
    if (k.statuses.count(r.status)) return "";
    return std::string(k.name) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300);
  });
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// Tokens of a cached key, of a key the provider drops and publishes again, and of a key it never
// publishes, while the keys keep falling due: the checks on the request threads, the fetches on
// the key pool and the scheduled refresh meet on the same key set.
TEST_F(ConcurrentRoutes, OidcChecksWhileTheKeysAreFetched) {
  testing::OidcProvider provider;
  testing::PKey k1 = testing::rsa_key(2048), k2 = testing::rsa_key(2048);
  provider.set_keys(
      Json::array({testing::rsa_jwk(k1.get(), "k1"), testing::rsa_jwk(k2.get(), "k2")}));
  const std::string acl = tmp_.path() + "/acl.json";
  std::ofstream(acl) << R"({"users":{"alice@example.com":{"allow":["*"],"user":"alice"},)"
                     << R"("bob@example.com":{"allow":["beta"],"user":"bob"}}})";
  auto config = resolve_auth_config(
      {.acl_file = acl, .oidc_issuer = provider.base(), .oidc_audience = "korvane-app"});
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  std::shared_ptr<OidcAuth> auth = std::get<AuthOidc>(*config).auth;
  std::atomic<int64_t> now{1'800'000'000};
  auth->set_clock([&now] { return now.load(); });
  auth->set_max_key_age(kJwksRefetchSeconds);
  start(AuthState{std::move(*config), {}});

  auto token = [&](const testing::PKey& key, const char* kid, const char* email) {
    const Json claims = {{"iss", provider.base()},
                         {"aud", "korvane-app"},
                         {"exp", now.load() + 100'000},
                         {"email", email}};
    return testing::rs256_token(key.get(), Json{{"alg", "RS256"}, {"kid", kid}}, claims);
  };
  const std::vector<std::string> tokens = {
      token(k1, "k1", "alice@example.com"), token(k2, "k2", "bob@example.com"),
      token(k2, "k9", "alice@example.com"), token(k1, "k1", "bob@example.com")};
  std::atomic<bool> done{false};
  // The provider's side: the clock moves past the keys' age and k2 comes and goes.
  std::thread provider_side([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      now += kJwksRefetchSeconds / 2;
      if (i % 2 == 0) {
        provider.set_keys(Json::array({testing::rsa_jwk(k1.get(), "k1")}));
      } else {
        provider.set_keys(
            Json::array({testing::rsa_jwk(k1.get(), "k1"), testing::rsa_jwk(k2.get(), "k2")}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::vector<std::string> faults = from_clients([&](int c, int i) -> std::string {
    const size_t which = size_t(c + i) % tokens.size();
    Reply r = curl({"-H", "Authorization: Bearer " + tokens[which], url("/search?q=parse_config")});
    // k1 is always published, k9 never; k2 comes and goes.
    const std::set<int> allowed = which == 1 ? std::set<int>{200, 401}
                                  : which == 2 ? std::set<int>{401}
                                               : std::set<int>{200};
    if (allowed.count(r.status)) return "";
    return "token " + std::to_string(which) + ": " + std::to_string(r.status) + " " +
           r.body.substr(0, 300);
  });
  done.store(true);
  provider_side.join();
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace korvane::serve
