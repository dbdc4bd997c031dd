// OIDC bearer tokens: the provider's discovery document and signing keys, and the validation of a
// compact JWS token signed with RS256. Validation is strict: exactly RS256 with a key of the
// provider's JWKS named by "kid" (never a key carried by the token), "exp", "iss" and "aud"
// required, "nbf" honoured, 60 seconds of leeway, no "crit", no duplicate JSON members. The keys
// are read again at most kJwksMaxAgeSeconds after the previous read, by the first validation
// that finds them due, so a key the provider removed stops being accepted without a restart.
// Checking a token against the cached keys needs no network: only the validations that fetch
// keys wait (validate_cached tells the server which those are).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/serve/auth_config.h"
#include "types/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvane::serve {

struct OidcUser {
  std::vector<std::string> allow;
  std::optional<std::string> user;
};

// One cached provider key: its id, modulus and public exponent (base64url text), and the public
// key built from them once, when the JWKS was read.
struct OidcJwk {
  std::string kid;
  std::string n;
  std::string e;
  std::shared_ptr<EVP_PKEY> key;
};

// A provider document: its body and its Cache-Control header (empty when it has none).
struct OidcDocument {
  std::string body;
  std::string cache_control;
};

// GET of a provider document. The default goes through the HTTP client with a 5-second limit,
// 1 MiB bodies, no redirects, TLS verification, and https only (plain http for loopback hosts).
using OidcFetch = std::function<Result<OidcDocument>(const std::string& url)>;
OidcFetch default_oidc_fetch();

// Longest token accepted; longer ones are refused before any decoding.
inline constexpr size_t kMaxJwtBytes = 8 * 1024;
// Keys kept from one JWKS.
inline constexpr size_t kMaxJwks = 100;
// Seconds between two on-demand JWKS fetches; also the least time between two scheduled ones,
// whatever the provider's cache headers say, and the delay after a scheduled fetch failed.
inline constexpr int64_t kJwksRefetchSeconds = 60;
// Seconds a fetched key set is trusted at most before the JWKS is read again (sooner when the
// JWKS reply's Cache-Control max-age says so): a key the provider removed stops being accepted
// within this time.
inline constexpr int64_t kJwksMaxAgeSeconds = 600;
// The seconds until the next scheduled fetch after a JWKS reply with this Cache-Control value:
// `max_age`, or less when the header says "max-age=N" with a smaller N (never under
// kJwksRefetchSeconds unless `max_age` is) or "no-cache" or "no-store".
int64_t jwks_refresh_after(std::string_view cache_control, int64_t max_age);
inline constexpr int64_t kLeewaySeconds = 60;

struct OidcIdentity {
  std::string user;
  AllowList allow;
};

// What a validation without a key fetch found: the identity, or nothing; `needs_fetch` when
// the token can only be judged after a JWKS fetch (its key id is not cached and a fetch is
// allowed, or the keys are due for their scheduled read and no other request is making it).
struct OidcCheck {
  std::optional<OidcIdentity> identity;
  bool needs_fetch = false;
};

class OidcAuth {
 public:
  OidcAuth(std::string issuer, std::string audience, std::string jwks_uri,
           std::map<std::string, OidcUser> users, OidcFetch fetch);
  ~OidcAuth();
  OidcAuth(const OidcAuth&) = delete;
  OidcAuth& operator=(const OidcAuth&) = delete;

  // Fetches the discovery document of `issuer` (trailing '/' removed), checks that it names the
  // same issuer, builds the record and pre-fetches the keys (a failure there is only logged).
  static Result<std::shared_ptr<OidcAuth>> discover(std::string issuer, std::string audience,
                                                    std::map<std::string, OidcUser> users,
                                                    OidcFetch fetch = default_oidc_fetch());

  // Fetches the JWKS and replaces the cached keys with its usable RS256 signing keys, even when
  // it holds none (then it fails with "JWKS contained no usable RSA keys", the cache emptied):
  // only a fetch that fails, or a reply without a "keys" array, leaves the cached keys. Either
  // way it sets when the next scheduled fetch is due.
  Status refresh_keys();

  // The caller's team user name and allow list, or nothing for any unacceptable token. Blocks
  // when the keys are due for their scheduled fetch, or a key id is not cached and a fetch is
  // allowed.
  std::optional<OidcIdentity> validate(std::string_view token);
  // The same without any network traffic, for the request threads: a token that needs a fetch
  // says so, and is then judged by validate() off those threads.
  OidcCheck validate_cached(std::string_view token);

  const std::string& issuer() const { return issuer_; }
  const std::string& audience() const { return audience_; }
  const std::string& jwks_uri() const { return jwks_uri_; }
  const std::map<std::string, OidcUser>& users() const { return users_; }
  std::vector<OidcJwk> keys() const;
  // JWKS requests made so far (the pre-fetch included).
  uint64_t fetch_count() const { return fetches_.load(); }

  // Unix seconds; tests set their own clock. The schedule moves to it: the latest fetch counts as
  // made at the new clock's now.
  void set_clock(std::function<int64_t()> now);
  // The longest time in seconds a fetched key set is trusted (kJwksMaxAgeSeconds unless a test
  // sets another); the keys held now are due by then at the latest.
  void set_max_key_age(int64_t seconds);

 private:
  OidcCheck check(std::string_view token, bool may_fetch);
  std::shared_ptr<EVP_PKEY> find_key(std::string_view kid) const;
  // Whether an on-demand fetch may run at `now`: none within kJwksRefetchSeconds of the last.
  bool miss_fetch_allowed(int64_t now) const;
  bool keys_due() const;
  // A fetch for a token whose key is not cached: one at a time (a request that comes while one
  // runs waits for it, then looks again), and none within kJwksRefetchSeconds of the previous
  // on-demand fetch; false when it failed.
  bool refresh_on_miss();
  // The scheduled fetch, when it is due and no other request is making it. A failure is logged
  // and the cached keys stay in use; the next try comes kJwksRefetchSeconds later at most.
  void refresh_if_due();

  std::string issuer_;
  std::string audience_;
  std::string jwks_uri_;
  std::map<std::string, OidcUser> users_;
  std::map<std::string, AllowList> allow_;  // shared copies of users_' allow lists
  OidcFetch fetch_;
  std::function<int64_t()> now_;

  mutable std::shared_mutex keys_mu_;
  std::vector<OidcJwk> keys_;

  std::mutex miss_mu_;  // held by the one on-demand fetch
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_miss_at_{kNever};  // when the latest on-demand fetch started
  std::atomic<uint64_t> fetches_{0};

  std::mutex due_mu_;                     // held (try-locked) by the one scheduled fetch
  std::atomic<bool> due_running_{false};  // a scheduled fetch is running
  std::atomic<int64_t> max_key_age_{kJwksMaxAgeSeconds};
  // Unix seconds: when the latest fetch started, and when the next scheduled one is due.
  std::atomic<int64_t> fetched_at_{0};
  std::atomic<int64_t> due_at_{0};
};

}  // namespace korvane::serve
