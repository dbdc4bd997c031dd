// OIDC keys over time, through the server on 127.0.0.1 with a stand-in provider: a key the
// provider removes stops being accepted once the keys are due for their scheduled read, without
// a restart and without a token naming an unknown key, also when the provider's set is left with
// no usable key at all; a provider that fails meanwhile leaves the cached keys in use. The
// server's clock is the test's, so no step waits.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "app/serve/jwt_testing.h"
#include "app/serve/oidc.h"
#include "app/serve/oidc_provider_testing.h"
#include "app/serve/serve_testing.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::PKey;

constexpr int64_t kNow = 1'800'000'000;
// The longest a key set is trusted in this test.
constexpr int64_t kMaxAge = 120;

class OidcRevocation : public testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    k1_ = testing::rsa_key(2048);
    k2_ = testing::rsa_key(2048);
    provider_.set_keys(
        Json::array({testing::rsa_jwk(k1_.get(), "k1"), testing::rsa_jwk(k2_.get(), "k2")}));
    acl_ = tmp_.path() + "/acl.json";
    std::ofstream(acl_) << R"({"users":{"alice@example.com":{"allow":["*"],"user":"alice"}}})";
  }

  void start_oidc() {
    auto config = resolve_auth_config(
        {.acl_file = acl_, .oidc_issuer = provider_.base(), .oidc_audience = "korvane-app"});
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    std::shared_ptr<OidcAuth> auth = std::get<AuthOidc>(*config).auth;
    auth->set_clock([this] { return now_.load(); });
    auth->set_max_key_age(kMaxAge);
    start(AuthState{std::move(*config), {}});
  }

  // The status of a search with a token signed by `key` under the id `kid`.
  int search_with(const PKey& key, const char* kid) {
    const Json claims = {{"iss", provider_.base()},
                         {"aud", "korvane-app"},
                         {"exp", kNow + 3600},
                         {"email", "alice@example.com"}};
    const std::string token =
        testing::rs256_token(key.get(), Json{{"alg", "RS256"}, {"kid", kid}}, claims);
    return curl({"-H", "Authorization: Bearer " + token, url("/search?q=parse_config")}).status;
  }

  testing::OidcProvider provider_;
  PKey k1_, k2_;
  std::string acl_;
  std::atomic<int64_t> now_{kNow};
};

TEST_F(OidcRevocation, RemovedKeyRefusedOnceTheKeysAreDue) {
  start_oidc();
  auto publish = [&](std::vector<const char*> kids, std::string cache_control = "") {
    Json keys = Json::array();
    for (const char* kid : kids) {
      keys.push_back(testing::rsa_jwk((std::string(kid) == "k1" ? k1_ : k2_).get(), kid));
    }
    provider_.set_keys(keys);
    provider_.set_cache_control(std::move(cache_control));
  };
  struct Step {
    const char* name;
    std::function<void()> change;  // at the provider
    int64_t later;                 // seconds on the server's clock since the previous step
    int k1, k2;                    // the statuses of the two keys' tokens
  };
  const Step steps[] = {
      {"both keys published", [] {}, 0, 200, 200},
      {"k2 removed, the keys not due yet", [&] { publish({"k1"}); }, kMaxAge / 2, 200, 200},
      {"the keys due: k2 refused", [] {}, kMaxAge / 2, 200, 401},
      {"provider failing: the cached key serves", [&] { provider_.set_jwks(500, "{}"); }, kMaxAge,
       200, 401},
      {"k2 back, with a shorter max-age",
       [&] {
         publish({"k1", "k2"}, "public, max-age=75");
       },
       kJwksRefetchSeconds, 200, 200},
      {"k2 removed again: refused after the max-age",
       [&] { publish({"k1"}, "public, max-age=75"); }, 75, 200, 401},
      // A set the provider serves replaces the cached one even when no key of it is usable.
      {"the set emptied: k1 refused once the keys are due", [&] { publish({}); }, 75, 401, 401},
      {"k1 published again: its token fetches it", [&] { publish({"k1"}); }, kJwksRefetchSeconds,
       200, 401},
      {"only an EC key published: k1 refused once the keys are due",
       [&] {
         provider_.set_keys(
             Json::array({Json{{"kty", "EC"},
                               {"crv", "P-256"},
                               {"kid", "k1"},
                               {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                               {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}}}));
       },
       kMaxAge, 401, 401},
      {"a failing provider leaves the emptied set empty", [&] { provider_.set_jwks(500, "{}"); },
       kMaxAge, 401, 401},
  };
  ::testing::internal::CaptureStderr();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    now_ += s.later;
    EXPECT_EQ(search_with(k1_, "k1"), s.k1);
    EXPECT_EQ(search_with(k2_, "k2"), s.k2);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("OIDC JWKS refresh failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvane::serve
