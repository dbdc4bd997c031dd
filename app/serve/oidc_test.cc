/*
 * Checks OidcAuth token checks against a local test provider, on a clock the test moves. Each
 * fixture test resolves an OIDC auth config from an ACL file and the provider's base URL, and sets
 * the fixture's now_ as the clock. It then feeds tokens built with the jwt_testing helpers to
 * validate or to auth_middleware. A table of mis-signed, malformed and claim-edited tokens is
 * checked for the user it yields or for refusal. Other tests cover JWKS key filtering, when keys
 * are fetched again, checks that must not block, Cache-Control handling, issuer discovery, and
 * signatures made with the openssl command line.
 */
#include "app/serve/oidc.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <fstream>

#include "app/serve/auth_middleware.h"
#include "app/serve/jwt_testing.h"
#include "app/serve/oidc_provider_testing.h"
#include "core/temp_dir.h"

namespace korvane::serve {
namespace {

using namespace korvane::serve::testing;

// The fixed epoch second every fixture clock starts at. claims() sets exp 600 s after it, so a
// token stays live unless a case edits exp or the clock moves past it.
constexpr int64_t kNow = 1'800'000'000;

using Provider = OidcProvider;

// Each test gets a fresh provider serving one 2048-bit RSA key under kid k1. The ACL has three
// entries: one keyed by an email with a pattern, and two keyed by sub values, of which only
// sub-bob has allow "*" and a user name.
class OidcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = rsa_key(2048);
    provider_.set_keys(Json::array({rsa_jwk(key_.get(), "k1")}));
    acl_ = dir_ / "acl.json";
    std::ofstream(acl_) << R"({"users":{
        "alice@example.com":{"allow":["team-*"]},
        "sub-bob":{"allow":["*"],"user":"bob"},
        "sub-carol":{"allow":["core"]}}})";
  }

  // Resolving the config already fetches the keys once (AttackTable counts it). On failure it
  // records a non-fatal failure and returns null, so callers ASSERT_TRUE on the result.
  // DiscoveryChecks passes "//" as the suffix.
  std::shared_ptr<OidcAuth> start(const std::string& issuer_suffix = "") {
    auto config = resolve_auth_config({.acl_file = acl_,
                                       .oidc_issuer = provider_.base() + issuer_suffix,
                                       .oidc_audience = "korvane-app"});
    if (!config.ok()) {
      ADD_FAILURE() << config.error().to_string();
      return nullptr;
    }
    auto auth = std::get<AuthOidc>(*config).auth;
    // The lambda reads now_ at each call, so a test moves the server's clock by changing now_
    // after start.
    auth->set_clock([this] { return now_; });
    return auth;
  }

  // Baseline claims that pass: iss exactly the provider's base, the configured audience, exp 600 s
  // ahead, an email listed in the ACL, and a sub that is not listed.
  Json claims() const {
    return Json{{"iss", provider_.base()},
                {"aud", "korvane-app"},
                {"exp", kNow + 600},
                {"email", "alice@example.com"},
                {"sub", "sub-alice"}};
  }
  Json header(const char* kid = "k1") const { return Json{{"alg", "RS256"}, {"kid", kid}}; }

  TempDir dir_;
  Provider provider_;
  PKey key_;
  std::string acl_;
  // Tests advance this between calls; the installed clock returns its current value.
  int64_t now_ = kNow;
};

TEST_F(OidcTest, AttackTable) {
  auto auth = start();
  ASSERT_TRUE(auth);
  // The one fetch made while the config was resolved.
  EXPECT_EQ(provider_.jwks_requests(), 1);  // the pre-fetch

  // Signs edited copies of the baseline claims with the fixture key under kid k1, so only the
  // edited claim makes a case differ from the valid token.
  auto with = [&](std::function<void(Json&)> edit) {
    Json c = claims();
    edit(c);
    return rs256_token(key_.get(), header(), c);
  };
  auto with_header = [&](Json h) { return rs256_token(key_.get(), h, claims()); };
  std::string good = rs256_token(key_.get(), header(), claims());
  // The token is split at its last dot: input is header.payload, and sig is the base64url
  // signature, reused by the flipped, empty and padding cases.
  std::string input = good.substr(0, good.rfind('.'));
  std::string sig = good.substr(good.rfind('.') + 1);
  PKey small = rsa_key(1024);
  PKey ec = ec_key();
  // An HS256 token whose HMAC key is the PEM text of the RSA public key. The table expects it
  // refused, because only RS256 is admitted.
  std::string hs_input = b64json({{"alg", "HS256"}, {"kid", "k1"}}) + "." + b64json(claims());
  unsigned char mac[32];
  unsigned int mac_len = 0;
  std::string pem = pem_public(key_.get());
  HMAC(EVP_sha256(), pem.data(), static_cast<int>(pem.size()),
       reinterpret_cast<const unsigned char*>(hs_input.data()), hs_input.size(), mac, &mac_len);

  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> user;  // nothing: refused
  };
  // Changes the signature character at index 10, choosing 'B' when it was 'A', so the copy always
  // differs from the original.
  std::string flipped = sig;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // The expected user is the identity's user field. An email match with no "user" gives the email,
  // sub-bob gives "bob", and sub-carol, with no user set, gives "sub-carol".
  const Case cases[] = {
      {"valid", good, "alice@example.com"},
      {"alg none", b64json({{"alg", "none"}, {"kid", "k1"}}) + "." + b64json(claims()) + ".",
       std::nullopt},
      {"HS256 keyed with the public key",
       hs_input + "." + base64url_encode(std::string(reinterpret_cast<char*>(mac), mac_len)),
       std::nullopt},
      {"RS512",
       [&] {
         // Signed with the listed key over the same input, so only the alg value causes the
         // refusal.
         std::string in = b64json({{"alg", "RS512"}, {"kid", "k1"}}) + "." + b64json(claims());
         return in + "." + base64url_encode(sign(key_.get(), EVP_sha512(), in));
       }(),
       std::nullopt},
      {"PS256",
       [&] {
         std::string in = b64json({{"alg", "PS256"}, {"kid", "k1"}}) + "." + b64json(claims());
         return in + "." + base64url_encode(sign(key_.get(), EVP_sha256(), in, true));
       }(),
       std::nullopt},
      {"ES256",
       [&] {
         std::string in = b64json({{"alg", "ES256"}, {"kid", "k1"}}) + "." + b64json(claims());
         return in + "." + base64url_encode(sign(ec.get(), EVP_sha256(), in));
       }(),
       std::nullopt},
      {"no kid", with_header({{"alg", "RS256"}}), std::nullopt},
      {"embedded jwk",
       [&] {
         // The header carries its own 1024-bit key and an unlisted kid. Refusal shows that a key
         // embedded in the header is not used to verify.
         Json h = {{"alg", "RS256"}, {"kid", "attacker"}, {"jwk", rsa_jwk(small.get(), "x")}};
         return rs256_token(small.get(), h, claims());
       }(),
       std::nullopt},
      {"jku",
       [&] {
         // The jku names the provider's own key set, but the signature comes from the small key
         // under kid k1, so it fails against k1's published key.
         Json h = {{"alg", "RS256"}, {"kid", "k1"}, {"jku", provider_.base() + "/jwks"}};
         return rs256_token(small.get(), h, claims());
       }(),
       std::nullopt},
      {"crit", with_header({{"alg", "RS256"}, {"kid", "k1"}, {"crit", {"exp"}}}), std::nullopt},
      {"duplicate member",
       [&] {
         // The raw header repeats kid with two values and carries a valid signature. The token is
         // expected refused whichever value a parser would keep.
         std::string h = base64url_encode(R"({"alg":"RS256","kid":"k1","kid":"k2"})");
         std::string in = h + "." + b64json(claims());
         return in + "." + base64url_encode(sign(key_.get(), EVP_sha256(), in));
       }(),
       std::nullopt},
      {"flipped signature", input + "." + flipped, std::nullopt},
      {"empty signature", input + ".", std::nullopt},
      {"extra segment", good + ".x", std::nullopt},
      {"padding", good + "==", std::nullopt},
      {"plus",
       [&] {
         // Puts '+' at the third character after the last dot, inside the signature. '+' is not a
         // base64url character, so the token is refused.
         std::string t = good;
         size_t i = t.rfind('.') + 3;
         t[i] = '+';
         return t;
       }(),
       std::nullopt},
      {"over 8 KiB", with([](Json& c) { c["pad"] = std::string(9000, 'x'); }), std::nullopt},
      {"exp missing", with([](Json& c) { c.erase("exp"); }), std::nullopt},
      {"exp string", with([](Json& c) { c["exp"] = std::to_string(kNow + 600); }), std::nullopt},
      {"exp 30 s past", with([](Json& c) { c["exp"] = kNow - 30; }), "alice@example.com"},
      {"exp 61 s past", with([](Json& c) { c["exp"] = kNow - 61; }), std::nullopt},
      {"nbf future", with([](Json& c) { c["nbf"] = kNow + 3600; }), std::nullopt},
      {"nbf within leeway", with([](Json& c) { c["nbf"] = kNow + 30; }), "alice@example.com"},
      {"iss wrong", with([](Json& c) { c["iss"] = "https://other.example"; }), std::nullopt},
      {"iss missing", with([](Json& c) { c.erase("iss"); }), std::nullopt},
      {"iss number", with([](Json& c) { c["iss"] = 5; }), std::nullopt},
      {"iss trailing slash", with([&](Json& c) { c["iss"] = provider_.base() + "/"; }),
       std::nullopt},
      {"aud wrong", with([](Json& c) { c["aud"] = "other"; }), std::nullopt},
      {"aud missing", with([](Json& c) { c.erase("aud"); }), std::nullopt},
      {"aud number", with([](Json& c) { c["aud"] = 5; }), std::nullopt},
      {"aud array", with([](Json& c) {
         // An array audience is admitted when one of its entries is the configured audience.
         c["aud"] = {"x", "korvane-app"};
       }),
       "alice@example.com"},
      {"aud array without", with([](Json& c) {
         c["aud"] = {"x", "y"};
       }),
       std::nullopt},
      {"unverified email", with([](Json& c) { c["email_verified"] = false; }), std::nullopt},
      {"verified email", with([](Json& c) { c["email_verified"] = true; }), "alice@example.com"},
      {"email listed only by sub", with([](Json& c) {
         // The email is unlisted while the sub is listed. Refusal shows that a usable email claim
         // is what gets looked up, with no fallback to sub.
         c["email"] = "bob@example.com";
         c["sub"] = "sub-bob";
       }),
       std::nullopt},
      {"sub alone", with([](Json& c) {
         // With no email claim the sub is looked up, and sub-bob's entry gives the user "bob".
         c.erase("email");
         c["sub"] = "sub-bob";
       }),
       "bob"},
      {"unverified email falls to sub", with([](Json& c) {
         c["email"] = "alice@example.com";
         // A string "yes" is not treated as verified, so the email is set aside and sub-carol is
         // matched instead. Compare "unverified email": there email_verified is false and
         // sub-alice is unlisted, so that token is refused.
         c["email_verified"] = "yes";
         c["sub"] = "sub-carol";
       }),
       "sub-carol"},
      {"email not text", with([](Json& c) { c["email"] = 1; }), std::nullopt},
      {"unknown identity", with([](Json& c) {
         c.erase("email");
         c["sub"] = "nobody";
       }),
       std::nullopt},
  };
  // A refused token yields no identity, so its optional is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = auth->validate(c.token);
    EXPECT_EQ(id ? std::optional<std::string>(id->user) : std::nullopt, c.user);
  }

  // Admin routes need "*" in OIDC mode too.
  AuthState state{AuthConfig{AuthOidc{auth}}, {}};
  // The valid token maps to alice, whose allow list is team-*, so /admin/embed is forbidden even
  // though authentication succeeds.
  std::string bearer = "Bearer " + good;
  EXPECT_EQ(auth_middleware(state, {"POST", "/admin/embed", {{"Authorization", bearer}}}).outcome,
            AuthDecision::Outcome::kForbidden);
  // The same signed token with email removed and sub-bob maps to bob, whose allow list is "*".
  Json bob = claims();
  bob.erase("email");
  bob["sub"] = "sub-bob";
  bearer = "Bearer " + rs256_token(key_.get(), header(), bob);
  AuthDecision d = auth_middleware(state, {"POST", "/admin/embed", {{"Authorization", bearer}}});
  EXPECT_TRUE(d.admitted());
  // team_user carries the ACL's user name, not the sub.
  EXPECT_EQ(d.team_user, "bob");
}

// The provider serves eight entries. The test expects seven of them dropped when the keys are
// read: use enc, alg RS512, a lowercase kty, no kid, the one named "even", a 1024-bit key, and a
// non-object entry. Only "sig", with use sig and alg RS256, remains.
TEST_F(OidcTest, KeysFilteredWhenRead) {
  PKey small = rsa_key(1024);
  Json enc = rsa_jwk(key_.get(), "enc");
  enc["use"] = "enc";
  Json rs512 = rsa_jwk(key_.get(), "rs512");
  rs512["alg"] = "RS512";
  Json lower = rsa_jwk(key_.get(), "lower");
  lower["kty"] = "rsa";
  Json no_kid = rsa_jwk(key_.get(), "x");
  no_kid.erase("kid");
  Json even = rsa_jwk(key_.get(), "even");
  even["e"] = base64url_encode(std::string("\x01\x00\x00", 3));
  Json sig = rsa_jwk(key_.get(), "sig");
  sig["use"] = "sig";
  sig["alg"] = "RS256";
  provider_.set_keys(
      Json::array({enc, rs512, lower, no_kid, even, rsa_jwk(small.get(), "small"), sig, "junk"}));
  auto auth = start();
  ASSERT_TRUE(auth);
  std::vector<std::string> kids;
  for (const OidcJwk& k : auth->keys()) kids.push_back(k.kid);
  EXPECT_EQ(kids, std::vector<std::string>{"sig"});
  // The "enc" entry holds the same RSA key as "sig", yet its kid is refused, because the entry was
  // filtered out when read.
  EXPECT_FALSE(auth->validate(rs256_token(key_.get(), header("enc"), claims())));
  EXPECT_FALSE(auth->validate(rs256_token(small.get(), header("small"), claims())));
  EXPECT_TRUE(auth->validate(rs256_token(key_.get(), header("sig"), claims())));

  // A key set with no usable key replaces the cache: refresh reports an error, and the keys end up
  // empty.
  provider_.set_keys(Json::array({no_kid, lower}));
  Status s = auth->refresh_keys();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "JWKS contained no usable RSA keys");
  EXPECT_TRUE(auth->keys().empty());  // what the provider serves stands
  EXPECT_FALSE(auth->validate(rs256_token(key_.get(), header("sig"), claims())));
  provider_.set_keys(Json::array({sig}));
  ASSERT_TRUE(auth->refresh_keys().ok());
  // A reply with no "keys" array is an error that leaves the previous single key cached.
  provider_.set_jwks(200, R"({"nokeys":1})");
  EXPECT_EQ(auth->refresh_keys().error().to_string(), R"(JWKS response has no "keys" array)");
  EXPECT_EQ(auth->keys().size(), 1u);  // a reply that is no key set leaves the cache
}

TEST_F(OidcTest, RotationAndUnknownKidFlood) {
  auto auth = start();
  ASSERT_TRUE(auth);
  PKey rotated = rsa_key(2048);
  // The provider adds k2 after start. The first token under k2 makes one fetch, and later k2
  // tokens use the cache.
  provider_.set_keys(Json::array({rsa_jwk(key_.get(), "k1"), rsa_jwk(rotated.get(), "k2")}));
  std::string t2 = rs256_token(rotated.get(), header("k2"), claims());
  EXPECT_TRUE(auth->validate(t2));
  EXPECT_EQ(provider_.jwks_requests(), 2);
  EXPECT_TRUE(auth->validate(t2));
  EXPECT_EQ(provider_.jwks_requests(), 2);  // cached

  // Unknown key ids fetch at most once a minute.
  std::string t3 = rs256_token(rotated.get(), header("k3"), claims());
  // The fetch for k2 just happened, so 50 tokens naming the unknown k3 are refused without any
  // request. Moving the clock by kJwksRefetchSeconds allows exactly one more.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(auth->validate(t3));
  EXPECT_EQ(provider_.jwks_requests(), 2);
  now_ += kJwksRefetchSeconds;
  EXPECT_FALSE(auth->validate(t3));
  EXPECT_EQ(provider_.jwks_requests(), 3);

  // Provider down: cached keys go on working.
  provider_.set_jwks(500, "{}");
  now_ += kJwksRefetchSeconds;
  EXPECT_FALSE(auth->validate(rs256_token(rotated.get(), header("k4"), claims())));
  EXPECT_TRUE(auth->validate(t2));
  EXPECT_TRUE(auth->validate(rs256_token(key_.get(), header("k1"), claims())));
}

// The check made on the request threads never waits for the provider: a token of a cached key
// is judged at once, and only a token that needs a fetch is handed on to make it.
TEST_F(OidcTest, CachedCheckNeverFetches) {
  auto auth = start();
  ASSERT_TRUE(auth);
  // Fetch counts below are measured from this baseline.
  const int prefetch = provider_.jwks_requests();
  const std::string good = rs256_token(key_.get(), header("k1"), claims());
  const std::string unknown = rs256_token(key_.get(), header("k9"), claims());
  AuthState state{AuthConfig{AuthOidc{auth}}, {}};
  // may_block=false is the check made on request threads. The test expects it to return kPending
  // rather than fetch.
  auto decide = [&](const std::string& token) {
    return auth_middleware(state, {"GET", "/search", {{"Authorization", "Bearer " + token}}},
                           /*may_block=*/false)
        .outcome;
  };
  using O = AuthDecision::Outcome;
  struct Step {
    const char* name;
    std::string token;
    int64_t later;
    O outcome;
    int fetches;  // JWKS requests since the pre-fetch, after the step
  };
  // The unknown kid and the expired key set both give kPending without a request, and a token with
  // the wrong alg is refused at once. The fetch count stays 0 through every step.
  const Step steps[] = {
      {"a cached key", good, 0, O::kAdmit, 0},
      {"an unknown key id needs a fetch", unknown, 0, O::kPending, 0},
      {"an HS256 token is refused at once", rs256_token(key_.get(), {{"alg", "HS256"}}, claims()),
       0, O::kUnauthorized, 0},
      {"the keys due: the next request makes the fetch", good, kJwksMaxAgeSeconds, O::kPending, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now_ += s.later;
    EXPECT_EQ(decide(s.token), s.outcome);
    EXPECT_EQ(provider_.jwks_requests() - prefetch, s.fetches);
  }
  // The blocking check makes the fetch; right after it, neither token needs another.
  EXPECT_TRUE(auth->validate(good));
  EXPECT_FALSE(auth->validate(unknown));
  const int after = provider_.jwks_requests();
  EXPECT_GT(after, prefetch);
  EXPECT_EQ(decide(good), O::kAdmit);
  EXPECT_EQ(decide(unknown), O::kUnauthorized);  // fetched within the minute: refused at once
  EXPECT_EQ(provider_.jwks_requests(), after);
}

// The result is the header's max-age, never above the configured bound and, if below
// kJwksRefetchSeconds, raised to it. For example, 300 with a bound of 600 gives 300, and 3600
// gives 600. No-cache and no-store also give the floor. Negative, non-numeric and overflowing
// values and s-maxage are ignored. With a bound of 30, both 5 and 45 give 30.
TEST(JwksRefreshAfter, CacheControlShortensTheMaxAge) {
  struct Case {
    const char* header;
    int64_t max_age, after;
  };
  const Case cases[] = {
      {"", 600, 600},
      {"public", 600, 600},
      {"max-age=300", 600, 300},
      {"public, max-age=300, must-revalidate", 600, 300},
      {"Max-Age = \"300\"", 600, 300},
      {"max-age=3600", 600, 600},
      {"max-age=5", 600, kJwksRefetchSeconds},
      {"max-age=0", 600, kJwksRefetchSeconds},
      {"no-cache", 600, kJwksRefetchSeconds},
      {"no-store", 600, kJwksRefetchSeconds},
      {"max-age=300, max-age=200", 600, 200},
      {"max-age=-1", 600, 600},
      {"max-age=12x", 600, 600},
      {"max-age=99999999999999999999", 600, 600},
      {"s-maxage=100", 600, 600},
      // A shorter bound set by the server stands.
      {"max-age=5", 30, 30},
      {"max-age=45", 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(jwks_refresh_after(c.header, c.max_age), c.after);
  }
}

// Startup does not fail when the provider answers 500. The cache stays empty until a token's check
// fetches the keys.
TEST_F(OidcTest, ProviderDownAtStartFetchesOnFirstToken) {
  provider_.set_jwks(500, "{}");
  auto auth = start();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->keys().empty());
  provider_.set_keys(Json::array({rsa_jwk(key_.get(), "k1")}));
  EXPECT_TRUE(auth->validate(rs256_token(key_.get(), header(), claims())));
}

TEST_F(OidcTest, DiscoveryChecks) {
  // Discovery reports an issuer other than the configured one, and resolution fails naming the
  // mismatch.
  provider_.set_issuer_name("https://elsewhere.example");
  auto config = resolve_auth_config(
      {.acl_file = acl_, .oidc_issuer = provider_.base(), .oidc_audience = "a"});
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.error().to_string().find("does not match --oidc-issuer"), std::string::npos);

  // Trailing slashes on the configured issuer are dropped for discovery and for "iss".
  provider_.set_issuer_name(provider_.base() + "/");
  // The configured issuer ends in "//" and the discovered one in "/". Both are trimmed, so
  // issuer() and the accepted "iss" equal the bare base.
  auto auth = start("//");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->issuer(), provider_.base());
  EXPECT_TRUE(auth->validate(rs256_token(key_.get(), header(), claims())));
}

TEST_F(OidcTest, TokensFromTheOpensslCommandLine) {
  // Skipped when no openssl binary is on the path.
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  auto auth = start();
  ASSERT_TRUE(auth);
  std::string input = b64json(header()) + "." + b64json(claims());
  std::ofstream(dir_ / "key.pem") << pem_private(key_.get());
  std::ofstream(dir_ / "pub.pem") << pem_public(key_.get());
  std::ofstream(dir_ / "input", std::ios::binary) << input;
  // Signs the same header.payload input with the openssl CLI. The raw signature file is
  // base64url-encoded into the token's third segment.
  std::string cmd = "openssl dgst -sha256 -sign " + dir_ / "key.pem" + " -out " + dir_ / "sig" +
                    " " + dir_ / "input";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "sig", std::ios::binary);
  std::string sig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(auth->validate(input + "." + base64url_encode(sig)));

  // And a signature made here verifies with the command-line tool.
  std::ofstream(dir_ / "sig2", std::ios::binary) << sign(key_.get(), EVP_sha256(), input);
  cmd = "openssl dgst -sha256 -verify " + dir_ / "pub.pem" + " -signature " + dir_ / "sig2" + " " +
        dir_ / "input" + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace korvane::serve
