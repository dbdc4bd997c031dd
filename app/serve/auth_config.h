// How `korvane serve` decides who may call it: the authentication mode chosen at start-up from the
// command line and the environment, the ACL file that maps bearer tokens (or OIDC identities) to
// repository allow lists and team user names, and the user name rule of the whole server.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/result.h"

namespace korvane::serve {

class OidcAuth;

// A caller's repository allow patterns, in the order of the ACL file; shared read-only.
using AllowList = std::shared_ptr<const std::vector<std::string>>;

// SHA-256 of a bearer token. Presented tokens are compared with configured ones through their
// digests, in constant time and without an early exit, so timing tells nothing about a token.
using TokenDigest = std::array<uint8_t, 32>;
TokenDigest token_digest(std::string_view token);
// "sha256:" and the first 8 hex digits of the token's digest: how messages and logs name a token.
std::string token_fingerprint(std::string_view token);

struct AuthNone {};

struct AuthToken {
  std::string token;
  TokenDigest digest;
};

struct AclEntry {
  TokenDigest digest;
  std::string token;
  AllowList allow;
};

struct AuthAcl {
  // Ascending order of token bytes, as the file's members are visited.
  std::vector<AclEntry> entries;
  // The entry whose token equals `token`, looked up in constant time over every entry; null
  // when none does.
  const AclEntry* find(std::string_view token) const;
};

struct AuthOidc {
  std::shared_ptr<OidcAuth> auth;
};

using AuthConfig = std::variant<AuthNone, AuthToken, AuthAcl, AuthOidc>;

// Bearer token to team user name, from the "user" members of the ACL file's "tokens" section.
using AclUsers = std::map<std::string, std::string>;

// 1 to 64 bytes of ASCII letters, digits, '-', '.', '_' or '@', not beginning with '.'.
bool valid_user_name(std::string_view name);

// Reads the bytes of an OIDC or ACL document; used for the discovery document and the JWKS.
// Arguments: the URL. Implementations enforce the transport rules (https, limits).
struct AuthOptions {
  std::optional<std::string> auth_token = std::nullopt;  // --auth-token
  std::optional<std::string> acl_file = std::nullopt;    // --acl-file
  std::optional<std::string> oidc_issuer = std::nullopt;
  std::optional<std::string> oidc_audience = std::nullopt;
};

// Chooses the mode: issuer (OIDC) over ACL file over --auth-token over KORVANE_AUTH_TOKEN over
// none. OIDC mode runs the provider discovery and pre-fetches its keys.
Result<AuthConfig> resolve_auth_config(const AuthOptions& options);

// The "user" members of the ACL file's "tokens" section (empty when the section is missing).
Result<AclUsers> load_acl_users(const std::string& acl_file);

}  // namespace korvane::serve
