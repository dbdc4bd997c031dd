// Cost of authenticating one request: the token and ACL checks, and OIDC validation with a key
// already cached.
#include <benchmark/benchmark.h>

#include "app/serve/auth_middleware.h"
#include "app/serve/jwt_testing.h"
#include "app/serve/oidc.h"

namespace korvane::serve {
namespace {

using namespace korvane::serve::testing;

// Each call checks the same request against a config that holds one token and its digest, so every
// iteration follows the single-token path.
void BM_TokenCheck(benchmark::State& state) {
  std::string token(43, 'k');
  AuthState s{AuthConfig{AuthToken{token, token_digest(token)}}, {}};
  std::string bearer = "Bearer " + token;
  // The Authorization header carries the exact token the config was built from, so each call sees
  // a matching token rather than a rejection.
  RequestHead head{"GET", "/search", {{"Authorization", bearer}, {"Host", "127.0.0.1"}}};
  for (auto _ : state) benchmark::DoNotOptimize(auth_middleware(s, head));
}
BENCHMARK(BM_TokenCheck);

void BM_AclCheck(benchmark::State& state) {
  AuthAcl acl;
  for (int i = 0; i < state.range(0); ++i) {
    // The index keeps each token distinct, and the 32 'x' characters pad it out. Every entry
    // shares one pattern list, "team-*".
    std::string t = "token-" + std::to_string(i) + std::string(32, 'x');
    acl.entries.push_back(AclEntry{
        token_digest(t), t,
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"team-*"})});
  }
  // The bearer is read from the last entry before `acl` is moved into the config on the next line,
  // because the vector is not reachable through `acl` after the move.
  std::string bearer = "Bearer " + acl.entries.back().token;
  AuthState s{AuthConfig{std::move(acl)}, {}};
  RequestHead head{"GET", "/search", {{"Authorization", bearer}}};
  for (auto _ : state) benchmark::DoNotOptimize(auth_middleware(s, head));
}
// The argument is the number of ACL entries, so the three runs show how the check's cost grows
// with the list.
BENCHMARK(BM_AclCheck)->Arg(1)->Arg(10)->Arg(100);

void BM_OidcValidateCachedKey(benchmark::State& state) {
  PKey key = rsa_key(2048);
  Json jwks = {{"keys", Json::array({rsa_jwk(key.get(), "k1")})}};
  std::map<std::string, OidcUser> users{{"alice@example.com", OidcUser{{"*"}, std::nullopt}}};
  // The fetcher ignores the URL it is given and always returns the in-memory key set, so no
  // network is involved.
  OidcAuth auth("https://id.example", "app", "https://id.example/jwks", users,
                [&](const std::string&) -> Result<OidcDocument> {
                  return OidcDocument{jwks.dump(), ""};
                });
  // Keys are fetched once, before the timed loop, so the loop measures validation with the key
  // already cached. If the fetch fails, the benchmark is skipped.
  if (!auth.refresh_keys().ok()) {
    state.SkipWithError("keys");
    return;
  }
  Json claims = {{"iss", "https://id.example"},
                 {"aud", "app"},
                 {"exp", 4'000'000'000},
                 {"email", "alice@example.com"}};
  // The header's kid "k1" matches the JWK built above, so validation finds its key.
  std::string token = rs256_token(key.get(), {{"alg", "RS256"}, {"kid", "k1"}}, claims);
  for (auto _ : state) benchmark::DoNotOptimize(auth.validate(token));
}
BENCHMARK(BM_OidcValidateCachedKey);

}  // namespace
}  // namespace korvane::serve

BENCHMARK_MAIN();
