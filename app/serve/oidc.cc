#include "app/serve/oidc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/serve/http_message.h"
#include "app/serve/jws.h"
#include "core/ascii_space.h"
#include "core/http_client.h"
#include "core/log.h"

namespace korvane::serve {
namespace {

constexpr std::string_view kTarget = "korvane::serve";

// Algorithms a JOSE header may name; any other name (such as "none") makes the header unreadable.
bool known_algorithm(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                "RS512", "ES256", "ES384", "ES512", "PS256",
                                                "PS384", "PS512", "EdDSA", "ES256K"};
  for (std::string_view k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<Json> parse_document(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return Error::invalid_data(e.what());
  }
}

// A claim that must match `want`: a string equal to it, or an array of strings holding it.
bool claim_matches(const Json& payload, const char* name, const std::string& want) {
  auto it = payload.find(name);
  if (it == payload.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == want;
  if (it->is_array()) {
    bool found = false;
    for (const Json& v : *it) {
      if (!v.is_string()) return false;
      if (v.get_ref<const std::string&>() == want) found = true;
    }
    return found;
  }
  return false;
}

// An optional text claim: absent or null is nothing; another type makes the token unacceptable.
bool text_claim(const Json& payload, const char* name, std::optional<std::string>& out) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

int64_t jwks_refresh_after(std::string_view cache_control, int64_t max_age) {
  std::optional<int64_t> said;
  auto take = [&](int64_t v) { said = said ? std::min(*said, v) : v; };
  while (!cache_control.empty()) {
    const size_t comma = cache_control.find(',');
    std::string_view directive = trim_ascii_space(cache_control.substr(0, comma));
    cache_control =
        comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    if (ascii_iequal(directive, "no-cache") || ascii_iequal(directive, "no-store")) {
      take(0);
      continue;
    }
    const size_t eq = directive.find('=');
    if (eq == std::string_view::npos ||
        !ascii_iequal(trim_ascii_space(directive.substr(0, eq)), "max-age")) {
      continue;
    }
    std::string_view digits = trim_ascii_space(directive.substr(eq + 1));
    if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') {
      digits = digits.substr(1, digits.size() - 2);
    }
    if (digits.empty() || digits.size() > 12) continue;  // also past any sensible bound
    int64_t v = 0;
    bool number = true;
    for (char c : digits) {
      if (c < '0' || c > '9') number = false;
      v = v * 10 + (c - '0');
    }
    if (number) take(v);
  }
  if (!said) return max_age;
  return std::min(max_age, std::max(*said, kJwksRefetchSeconds));
}

OidcFetch default_oidc_fetch() {
  return [](const std::string& url) -> Result<OidcDocument> {
    http::Options options;
    options.connect_timeout_ms = 5000;
    options.total_timeout_ms = 5000;
    options.max_body_bytes = size_t{1} << 20;
    options.https_only = true;
    http::HttpClient client(options);
    KORVANE_ASSIGN_OR_RETURN(http::Response reply, client.get(url));
    KORVANE_TRY_STATUS(http::check_status(reply));
    // Redirects are not followed: a provider document comes from its own URL or not at all.
    if (reply.status < 200 || reply.status >= 300) {
      return Error("unexpected HTTP status " + std::to_string(reply.status) + " from " +
                   http::redact_url(url));
    }
    OidcDocument doc;
    if (auto cc = reply.header("Cache-Control")) doc.cache_control = std::string(*cc);
    doc.body = std::move(reply.body);
    return doc;
  };
}

OidcAuth::OidcAuth(std::string issuer, std::string audience, std::string jwks_uri,
                   std::map<std::string, OidcUser> users, OidcFetch fetch)
    : issuer_(std::move(issuer)),
      audience_(std::move(audience)),
      jwks_uri_(std::move(jwks_uri)),
      users_(std::move(users)),
      fetch_(std::move(fetch)),
      now_(system_now) {
  for (const auto& [identity, u] : users_) {
    allow_.emplace(identity, std::make_shared<const std::vector<std::string>>(u.allow));
  }
}

OidcAuth::~OidcAuth() = default;

void OidcAuth::set_max_key_age(int64_t seconds) {
  max_key_age_.store(seconds);
  due_at_.store(std::min(due_at_.load(), fetched_at_.load() + seconds));
}

void OidcAuth::set_clock(std::function<int64_t()> now) {
  now_ = std::move(now);
  const int64_t age = due_at_.load() - fetched_at_.load();
  fetched_at_.store(now_());
  due_at_.store(fetched_at_.load() + age);
}

Result<std::shared_ptr<OidcAuth>> OidcAuth::discover(std::string issuer, std::string audience,
                                                     std::map<std::string, OidcUser> users,
                                                     OidcFetch fetch) {
  issuer = trim_slashes(std::move(issuer));
  KORVANE_ASSIGN_OR_RETURN(OidcDocument discovery,
                           fetch(issuer + "/.well-known/openid-configuration"));
  KORVANE_ASSIGN_OR_RETURN(Json doc, parse_document(discovery.body));
  auto jwks = doc.is_object() ? doc.find("jwks_uri") : doc.end();
  if (!doc.is_object() || jwks == doc.end() || !jwks->is_string()) {
    return Error::invalid_data("OIDC discovery document has no jwks_uri");
  }
  // A document that names another issuer belongs to another provider (or a proxy's mistake).
  auto named = doc.find("issuer");
  if (named == doc.end() || !named->is_string() ||
      trim_slashes(named->get<std::string>()) != issuer) {
    return Error::invalid_data("OIDC discovery document's issuer " +
                               (named != doc.end() && named->is_string()
                                    ? "'" + named->get<std::string>() + "'"
                                    : std::string("(missing)")) +
                               " does not match --oidc-issuer '" + issuer + "'");
  }
  auto auth = std::make_shared<OidcAuth>(issuer, std::move(audience), jwks->get<std::string>(),
                                         std::move(users), std::move(fetch));
  if (Status s = auth->refresh_keys(); !s.ok()) {
    log::warn(kTarget,
              "OIDC JWKS prefetch failed (will retry on demand): " + s.error().to_string());
  }
  return auth;
}

Status OidcAuth::refresh_keys() {
  fetches_.fetch_add(1);
  const int64_t started = now_();
  fetched_at_.store(started);
  const int64_t max_age = max_key_age_.load();
  // Until a fetch succeeds, the next scheduled one comes soon; the cached keys serve meanwhile.
  due_at_.store(started + std::min(max_age, kJwksRefetchSeconds));
  KORVANE_ASSIGN_OR_RETURN(OidcDocument reply, fetch_(jwks_uri_));
  KORVANE_ASSIGN_OR_RETURN(Json doc, parse_document(reply.body));
  auto list = doc.is_object() && !doc.empty() ? doc.find("keys") : doc.end();
  if (list == doc.end() || !list->is_array()) {
    return Error::invalid_data(R"(JWKS response has no "keys" array)");
  }
  std::vector<OidcJwk> kept;
  for (const Json& k : *list) {
    if (kept.size() >= kMaxJwks) break;
    if (!k.is_object()) continue;
    auto str = [&](const char* name) -> const std::string* {
      auto it = k.find(name);
      return it != k.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* kty = str("kty");
    const std::string *kid = str("kid"), *n = str("n"), *e = str("e");
    if (!kty || *kty != "RSA" || !kid || !n || !e) continue;
    // Only signing keys for RS256: a key published for encryption or another algorithm is not
    // one this server may verify with.
    if (k.contains("use") && (!str("use") || *str("use") != "sig")) continue;
    if (k.contains("alg") && (!str("alg") || *str("alg") != "RS256")) continue;
    std::shared_ptr<EVP_PKEY> key = rsa_public_key(*n, *e);
    if (!key) continue;  // under 2048 bits, a bad exponent, or not base64url
    kept.push_back(OidcJwk{*kid, *n, *e, std::move(key)});
  }
  // The provider's answer stands even when it leaves no usable key: a key it no longer
  // publishes must stop being accepted. Only a failed fetch (above) keeps the cached keys.
  const bool none = kept.empty();
  {
    std::unique_lock lock(keys_mu_);
    keys_ = std::move(kept);
  }
  due_at_.store(started + jwks_refresh_after(reply.cache_control, max_age));
  if (none) return Error::invalid_data("JWKS contained no usable RSA keys");
  return ok_status();
}

std::vector<OidcJwk> OidcAuth::keys() const {
  std::shared_lock lock(keys_mu_);
  return keys_;
}

std::shared_ptr<EVP_PKEY> OidcAuth::find_key(std::string_view kid) const {
  std::shared_lock lock(keys_mu_);
  for (const OidcJwk& k : keys_) {
    if (k.kid == kid) return k.key;
  }
  return nullptr;
}

bool OidcAuth::miss_fetch_allowed(int64_t now) const {
  const int64_t last = last_miss_at_.load();
  return last == kNever || now - last >= kJwksRefetchSeconds || now < last;
}

bool OidcAuth::refresh_on_miss() {
  // A request that misses while another fetches waits for that fetch and looks again, rather
  // than fail a token of a key just published.
  std::unique_lock lock(miss_mu_);
  if (!miss_fetch_allowed(now_())) return true;  // fetched just now: look again
  last_miss_at_.store(now_());
  return refresh_keys().ok();
}

bool OidcAuth::keys_due() const {
  const int64_t now = now_();
  // A clock set back before the latest fetch makes the keys due, rather than trusted for longer.
  return now >= due_at_.load() || now < fetched_at_.load();
}

void OidcAuth::refresh_if_due() {
  if (!keys_due()) return;
  std::unique_lock lock(due_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another request is fetching; the cached keys serve meanwhile
  if (!keys_due()) return;        // it has just fetched
  due_running_.store(true);
  Status s = refresh_keys();
  due_running_.store(false);
  if (!s.ok()) {
    // A failed fetch leaves the cached keys in use; a set without a usable key has emptied them.
    log::warn(kTarget, "OIDC JWKS refresh failed",
              {{"error", s.error().to_string()}, {"keys_in_use", keys().size()}});
  }
}

std::optional<OidcIdentity> OidcAuth::validate(std::string_view token) {
  return check(token, true).identity;
}

OidcCheck OidcAuth::validate_cached(std::string_view token) { return check(token, false); }

OidcCheck OidcAuth::check(std::string_view token, bool may_fetch) {
  const OidcCheck refused;
  if (token.size() > kMaxJwtBytes) return refused;
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return refused;
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return refused;
  }
  auto header_bytes = base64url_decode(token.substr(0, d1));
  if (!header_bytes) return refused;
  auto header = parse_strict_object(*header_bytes);
  if (!header) return refused;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() ||
      !known_algorithm(alg->get_ref<const std::string&>())) {
    return refused;
  }
  if (*alg != "RS256") {
    log::warn(kTarget, "OIDC token with disallowed algorithm",
              {{"alg", alg->get_ref<const std::string&>()}});
    return refused;
  }
  // Extensions this validator does not implement must not be ignored.
  if (header->contains("crit")) return refused;
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) return refused;
  const std::string& kid_text = kid->get_ref<const std::string&>();

  if (may_fetch) {
    refresh_if_due();
  } else if (keys_due() && !due_running_.load()) {
    return OidcCheck{std::nullopt, true};  // this request makes the scheduled fetch
  }
  std::shared_ptr<EVP_PKEY> key = find_key(kid_text);
  if (!key) {
    if (!may_fetch) {
      // Only a token that may fetch waits for one; a flood of unknown ids fails here at once.
      if (!miss_fetch_allowed(now_())) return refused;
      return OidcCheck{std::nullopt, true};
    }
    if (!refresh_on_miss()) return refused;
    key = find_key(kid_text);
    if (!key) return refused;
  }
  auto signature = base64url_decode(token.substr(d2 + 1));
  if (!signature || !verify_rs256(key.get(), token.substr(0, d2), *signature)) {
    return refused;
  }

  auto payload_bytes = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload_bytes) return refused;
  auto payload = parse_strict_object(*payload_bytes);
  if (!payload) return refused;
  int64_t now = now_();
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number()) return refused;
  if (exp->get<double>() < static_cast<double>(now - kLeewaySeconds)) return refused;
  if (auto nbf = payload->find("nbf"); nbf != payload->end()) {
    if (!nbf->is_number()) return refused;
    if (nbf->get<double>() > static_cast<double>(now + kLeewaySeconds)) return refused;
  }
  if (!claim_matches(*payload, "iss", issuer_)) return refused;
  if (!claim_matches(*payload, "aud", audience_)) return refused;

  std::optional<std::string> email, sub;
  if (!text_claim(*payload, "email", email) || !text_claim(*payload, "sub", sub)) {
    return refused;
  }
  // An address the provider has not verified is anyone's claim: the subject identifies instead.
  if (email) {
    auto verified = payload->find("email_verified");
    if (verified != payload->end() && !(verified->is_boolean() && verified->get<bool>())) {
      email.reset();
    }
  }
  const std::optional<std::string>& identity = email ? email : sub;
  if (!identity) return refused;
  auto user = users_.find(*identity);
  if (user == users_.end()) return refused;
  return OidcCheck{
      OidcIdentity{user->second.user ? *user->second.user : *identity, allow_.at(*identity)},
      false};
}

}  // namespace korvane::serve
