/*
 * Decides each request from its path and headers alone: admit it, refuse it with 401 or 403, or
 * defer it. auth_middleware reads the optional X-Korvane-User header, then branches on the
 * AuthConfig alternative. No-auth mode checks Host and Origin for loopback, token mode compares
 * digests, ACL mode looks up the entry and its user in acl_users, and OIDC mode validates through
 * OidcAuth. repo_allowed and sees_every_repository interpret the allow list that an admission
 * carries.
 */
#include "app/serve/auth_middleware.h"

#include <openssl/crypto.h>

#include "app/serve/http_message.h"
#include "app/serve/oidc.h"

namespace korvane::serve {
namespace {

// Visible ASCII or tab only.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    // Rejects control bytes, DEL and every byte above 126.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool loopback_host_name(std::string_view host) {
  if (ascii_iequal(host, "localhost")) return true;
  if (host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0 && digits <= 3;
}

// "host", "host:port", "[v6]" or "[v6]:port" naming this machine's loopback.
bool loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // An opening '[' without a ']' is refused, as is anything after the ']' other than ":port".
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return loopback_host_name(host);
}

// An Origin header value ("scheme://authority") that a page served from this machine sends.
bool loopback_origin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!ascii_iequal(scheme, "http") && !ascii_iequal(scheme, "https")) return false;
  return loopback_authority(origin.substr(sep + 3));
}

bool has_star(const std::vector<std::string>& allow) {
  for (const std::string& p : allow) {
    if (p == "*") return true;
  }
  return false;
}

bool is_admin_path(std::string_view path) { return path.substr(0, 7) == "/admin/"; }

AuthDecision admit(std::optional<std::string> user, AllowList allow = nullptr) {
  return AuthDecision{AuthDecision::Outcome::kAdmit, std::move(user), std::move(allow), {}};
}
AuthDecision refuse(AuthDecision::Outcome outcome) {
  return AuthDecision{outcome, {}, nullptr, {}};
}

}  // namespace

std::optional<std::string_view> request_path(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

AuthDecision auth_middleware(const AuthState& state, const RequestHead& head, bool may_block) {
  using O = AuthDecision::Outcome;
  std::optional<std::string> requested;
  // The header is kept only when it is visible ASCII and a valid user name; otherwise it is
  // dropped, not refused. Only no-auth and shared-token admissions use it, because ACL and OIDC
  // modes name the user from their own configuration.
  if (auto v = head.header("X-Korvane-User"); v && visible_ascii(*v) && valid_user_name(*v)) {
    requested = std::string(*v);
  }

  if (std::holds_alternative<AuthNone>(state.config)) {
    // Without credentials the loopback bind is the only protection; a web page the user opens
    // could still reach it through DNS rebinding, which shows in Host and Origin.
    auto host = head.header("Host");
    // A missing Host or Origin is allowed; only a present, non-loopback value refuses.
    if (host && !loopback_authority(*host)) return refuse(O::kForbidden);
    auto origin = head.header("Origin");
    if (origin && !loopback_origin(*origin)) return refuse(O::kForbidden);
    return admit(std::move(requested));
  }
  // In every credentialed mode, /health is admitted without a token and with no team user.
  if (head.path == "/health") return admit(std::nullopt);

  auto auth = head.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix must be exactly "Bearer ", with that letter case and one space. The token is
  // everything after it.
  if (!auth || !visible_ascii(*auth) || auth->substr(0, kBearer.size()) != kBearer) {
    return refuse(O::kUnauthorized);
  }
  std::string_view token = auth->substr(kBearer.size());

  if (const auto* t = std::get_if<AuthToken>(&state.config)) {
    TokenDigest d = token_digest(token);
    // Compares fixed-length digests with CRYPTO_memcmp, whose running time does not depend on
    // where they differ.
    if (CRYPTO_memcmp(d.data(), t->digest.data(), d.size()) != 0) return refuse(O::kUnauthorized);
    return admit(std::move(requested));
  }
  if (const auto* acl = std::get_if<AuthAcl>(&state.config)) {
    const AclEntry* entry = acl->find(token);
    if (!entry) return refuse(O::kUnauthorized);
    // Administrative paths need the pattern "*"; a valid token without it gets 403, not 401.
    if (is_admin_path(head.path) && !has_star(*entry->allow)) return refuse(O::kForbidden);
    std::optional<std::string> user;
    // The team user comes from acl_users, keyed by the matched token; X-Korvane-User is ignored
    // here.
    if (auto it = state.acl_users.find(entry->token); it != state.acl_users.end()) {
      user = it->second;
    }
    AuthDecision d = admit(std::move(user), entry->allow);
    d.caller = "token:" + entry->token;
    return d;
  }
  const auto& oidc = std::get<AuthOidc>(state.config);
  std::optional<OidcIdentity> identity;
  // With may_block, validate may fetch keys. Otherwise a cache miss returns kPending.
  if (may_block) {
    identity = oidc.auth->validate(token);
  } else {
    OidcCheck checked = oidc.auth->validate_cached(token);
    if (checked.needs_fetch) return refuse(O::kPending);
    identity = std::move(checked.identity);
  }
  if (!identity) return refuse(O::kUnauthorized);
  if (is_admin_path(head.path) && !has_star(*identity->allow)) return refuse(O::kForbidden);
  AuthDecision d = admit(identity->user, std::move(identity->allow));
  d.caller = "oidc:" + identity->user;
  return d;
}

// Patterns are tried in order until one matches. For example, "team-*" matches "team-api" by
// prefix, "*-api" matches it by suffix and "*am-a*" matches it by substring.
bool repo_allowed(const std::vector<std::string>& allow, std::string_view repo) {
  for (const std::string& p : allow) {
    std::string_view pat = p;
    bool ok;
    if (pat == "*") {
      ok = true;
    } else if (pat.size() >= 2 && pat.front() == '*' && pat.back() == '*') {
      ok = repo.find(pat.substr(1, pat.size() - 2)) != std::string_view::npos;
    } else if (!pat.empty() && pat.back() == '*') {
      // substr stops at the end of repo, so a name shorter than the prefix compares unequal.
      ok = repo.substr(0, pat.size() - 1) == pat.substr(0, pat.size() - 1);
    } else if (!pat.empty() && pat.front() == '*') {
      std::string_view tail = pat.substr(1);
      ok = repo.size() >= tail.size() && repo.substr(repo.size() - tail.size()) == tail;
    } else {
      ok = repo == pat;
    }
    if (ok) return true;
  }
  return false;
}

// A null list counts as unrestricted, as in no-auth and shared-token admissions.
bool sees_every_repository(const AllowList& allow) { return !allow || has_star(*allow); }

Refusal unauthorized() { return {401, R"({"error":"unauthorized"})"}; }
Refusal forbidden() { return {403, R"({"error":"forbidden"})"}; }

}  // namespace korvane::serve
