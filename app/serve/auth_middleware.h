// The authentication decision in front of every route of the HTTP server: from the request head
// alone (method, path as sent, header values as sent) it admits the request, naming the caller's
// team user and allow list, or refuses it with 401 or 403. The server applies the decision before
// it reads any body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/serve/auth_config.h"

namespace korvane::serve {

// The path of a request target as sent: everything before '?', neither percent-decoded nor
// normalised, so that the authentication rules and the router read the same bytes. Nothing for
// a target that is not in origin form (an absolute URL, "*"): the server answers 400.
std::optional<std::string_view> request_path(std::string_view target);

struct RequestHead {
  std::string_view method;
  std::string_view path;  // from request_path
  // Header fields in arrival order, values unchanged.
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  // The first field of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct AuthState {
  AuthConfig config;
  AclUsers acl_users;
};

struct AuthDecision {
  // kPending: the decision needs a fetch of the OIDC provider's keys; ask again with may_block.
  enum class Outcome { kAdmit, kUnauthorized, kForbidden, kPending };
  Outcome outcome = Outcome::kUnauthorized;
  // The request's team user, when it has one.
  std::optional<std::string> team_user;
  // The caller's allow patterns; null when the caller is not restricted.
  AllowList allow;
  // Who is calling, for the bound on what one caller runs at once: the ACL token or the OIDC
  // identity's user; empty when the credential names no one in particular (no authentication,
  // or the one shared token), and the server then tells callers apart by their address.
  std::string caller;

  bool admitted() const { return outcome == Outcome::kAdmit; }
};

// The decision for one request. In OIDC mode a token whose key is not cached (or whose keys are
// due for their scheduled read) needs a fetch of the provider's keys, up to 5 s: without
// `may_block` the decision is then kPending, and the server asks again off its request threads.
// Every other decision is made from memory.
AuthDecision auth_middleware(const AuthState& state, const RequestHead& head,
                             bool may_block = true);

// True when a pattern of `allow` admits `repo`: "*" every name; "*x*" names containing x; "x*"
// names beginning with x; "*x" names ending with x; anything else the name itself.
bool repo_allowed(const std::vector<std::string>& allow, std::string_view repo);

// True when `allow` restricts nothing: no allow list (a caller without one is not restricted),
// or one holding the pattern "*", which also opens the administrative routes.
bool sees_every_repository(const AllowList& allow);

// The refusal replies: status and JSON body.
struct Refusal {
  int status;
  std::string body;
};
Refusal unauthorized();
Refusal forbidden();

}  // namespace korvane::serve
