/*
 * Turns the serve options and the KORVANE_AUTH_TOKEN variable into one AuthConfig variant, and
 * loads the ACL file's per-token user names. resolve_auth_config tries OIDC, then an ACL file,
 * then the flag token, then the environment token, and returns from the first branch that applies.
 * Both ACL readers share read_acl_json and section, which turn an unreadable, non-UTF-8 or
 * non-JSON file, or a missing section, into an error. Tokens are kept beside their SHA-256 digests
 * so that lookups compare digests, and error messages name a token only by token_fingerprint.
 */
#include "app/serve/auth_config.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "app/serve/oidc.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "types/json.h"

namespace korvane::serve {
namespace {

constexpr std::string_view kTarget = "korvane::serve";

// Reads the file, checks that it is UTF-8 and parses it. Every failure carries "reading ACL file
// PATH" or "parsing ACL file PATH as JSON" as context, and a JSON parse exception becomes an
// invalid_data error instead of escaping.
Result<Json> read_acl_json(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) {
    // The system error alone beneath our context, not the file helper's own "reading PATH".
    const Error& e = text.error();
    // Keeps the read error's kind and errno but takes as its message the last cause when there is
    // one. A missing file then reads "reading ACL file PATH: No such file or directory", with the
    // path named only once.
    Error cause(e.causes().empty() ? e.message() : e.causes().back(), e.kind(), e.sys_errno());
    return std::move(cause).context("reading ACL file " + path);
  }
  if (!utf8::is_valid(*text)) {
    return Error::invalid_data("stream did not contain valid UTF-8")
        .context("reading ACL file " + path);
  }
  try {
    return Json::parse(*text);
  } catch (const Json::exception& e) {
    return Error::invalid_data(e.what()).context("parsing ACL file " + path + " as JSON");
  }
}

// The section `name` when the document is a non-empty object holding it as an object.
const Json* section(const Json& doc, const char* name) {
  // A non-object document, an empty object and a section that is not an object all yield null, and
  // callers report that as a missing section.
  if (!doc.is_object() || doc.empty()) return nullptr;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool is_loopback_url(std::string_view url) {
  // scheme "http://" then the authority up to '/', '?' or '#'.
  constexpr std::string_view kHttp = "http://";
  if (url.substr(0, kHttp.size()) != kHttp) return false;
  std::string_view rest = url.substr(kHttp.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // For a bracketed host only "[::1]" counts, whatever port follows the ']'.
    host = host.substr(0, host.find(']') + 1);
    return host == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// Hashes the token's raw bytes. An empty token hashes too, so callers must refuse empty tokens
// themselves.
TokenDigest token_digest(std::string_view token) {
  TokenDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

// Prints only the first 4 of the 32 digest bytes, high nibble first. A first byte 0xa7 contributes
// "a7", so the result is "sha256:" followed by 8 hex digits.
std::string token_fingerprint(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  TokenDigest d = token_digest(token);
  std::string out = "sha256:";
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

const AclEntry* AuthAcl::find(std::string_view token) const {
  TokenDigest d = token_digest(token);
  const AclEntry* found = nullptr;
  for (const AclEntry& e : entries) {
    // Every entry is compared; the match is picked without a data-dependent branch on the bytes.
    bool eq = CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0;
    // eq is 0 or 1, so mask is 0 or all one bits (0 − 1 wraps around). The select keeps &e when
    // the digests are equal and the earlier found otherwise.
    uintptr_t mask = static_cast<uintptr_t>(0) - static_cast<uintptr_t>(eq);
    found = reinterpret_cast<const AclEntry*>(
        (reinterpret_cast<uintptr_t>(&e) & mask) | (reinterpret_cast<uintptr_t>(found) & ~mask));
  }
  return found;
}

// Length is counted in bytes. Any byte outside the listed ASCII set fails, including every byte of
// a multi-byte UTF-8 character.
bool valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

Result<AuthConfig> resolve_auth_config(const AuthOptions& o) {
  // OIDC checks run in this order: audience, ACL file, file contents, issuer shape, and only then
  // network discovery. Configuration mistakes therefore surface without contacting the provider.
  if (o.oidc_issuer) {
    if (!o.oidc_audience) {
      return Error::invalid_input("--oidc-audience is required with --oidc-issuer");
    }
    if (!o.acl_file) {
      return Error::invalid_input(R"(OIDC mode needs --acl-file with a "users" section)");
    }
    KORVANE_ASSIGN_OR_RETURN(Json doc, read_acl_json(*o.acl_file));
    const Json* users = section(doc, "users");
    if (!users) return Error::invalid_data(R"(ACL file missing top-level "users" object)");
    std::map<std::string, OidcUser> parsed;
    // Each identity needs an "allow" array of strings. A string "user" member replaces the
    // identity as the team user name. A non-string "user" is ignored, and the identity itself must
    // then pass valid_user_name.
    for (const auto& [identity, entry] : users->items()) {  // keys come sorted byte-wise
      auto allow = entry.is_object() ? entry.find("allow") : entry.end();
      if (!entry.is_object() || allow == entry.end() || !allow->is_array()) {
        return Error::invalid_data("ACL user " + in_quotes(identity) + R"( missing "allow" array)");
      }
      OidcUser u;
      for (const Json& p : *allow) {
        if (!p.is_string()) {
          return Error::invalid_data("ACL user " + in_quotes(identity) +
                                     " allow entries must be strings");
        }
        u.allow.push_back(p.get<std::string>());
      }
      auto user = entry.find("user");
      if (user != entry.end() && user->is_string()) u.user = user->get<std::string>();
      const std::string& name = u.user ? *u.user : identity;
      if (!valid_user_name(name)) {
        return Error::invalid_data("ACL user " + in_quotes(identity) + " maps to an invalid user name " +
                                   in_quotes(name));
      }
      parsed.emplace(identity, std::move(u));
    }
    // An empty "users" object would admit no one, so it is rejected.
    if (parsed.empty()) {
      return Error::invalid_data(
          R"(OIDC mode needs at least one entry in the ACL file's "users" section)");
    }
    std::string issuer = *o.oidc_issuer;
    while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
    if (issuer.size() < 4 || issuer.compare(0, 4, "http") != 0) {
      return Error::invalid_input("--oidc-issuer must be a URL");
    }
    // Keys and tokens must come from the provider itself: plain http only on this machine.
    if (issuer.compare(0, 8, "https://") != 0 && !is_loopback_url(issuer)) {
      return Error::invalid_input(
          "--oidc-issuer must be an https URL (plain http only for a loopback host)");
    }
    KORVANE_ASSIGN_OR_RETURN(auto auth,
                             OidcAuth::discover(issuer, *o.oidc_audience, std::move(parsed)));
    return AuthConfig{AuthOidc{std::move(auth)}};
  }
  // An audience without an issuer is an error even when an ACL file or token would otherwise
  // choose a mode.
  if (o.oidc_audience) {
    return Error::invalid_input("--oidc-audience requires --oidc-issuer (got audience '" +
                                *o.oidc_audience + "')");
  }
  if (o.acl_file) {
    // ACL mode ignores any "users" section and every "user" member; load_acl_users reads team user
    // names separately.
    KORVANE_ASSIGN_OR_RETURN(Json doc, read_acl_json(*o.acl_file));
    const Json* tokens = section(doc, "tokens");
    if (!tokens) return Error::invalid_data(R"(ACL file missing top-level "tokens" object)");
    AuthAcl acl;
    for (const auto& [token, entry] : tokens->items()) {
      // Messages name a token by its fingerprint: start-up errors end up in logs.
      std::string name = in_quotes(token_fingerprint(token));
      // An empty key would match the header "Bearer " with nothing after it, so it is refused. The
      // message names the file, not the token.
      if (token.empty()) {
        return Error::invalid_data("ACL file " + *o.acl_file +
                                   " lists an empty token, which would admit \"Bearer \"");
      }
      auto allow = entry.is_object() ? entry.find("allow") : entry.end();
      if (!entry.is_object() || allow == entry.end() || !allow->is_array()) {
        return Error::invalid_data("ACL token " + name + R"( missing "allow" array)");
      }
      // Each token gets its own allow list, and every decision that admits the token shares it by
      // pointer.
      auto list = std::make_shared<std::vector<std::string>>();
      for (const Json& p : *allow) {
        if (!p.is_string()) {
          return Error::invalid_data("ACL token " + name + " has a non-string allow pattern");
        }
        list->push_back(p.get<std::string>());
      }
      // Entries are appended in the order items() yields the keys. An empty "tokens" object gives
      // an AuthAcl with no entries, whose find returns null for every token.
      acl.entries.push_back(AclEntry{token_digest(token), token, std::move(list)});
    }
    return AuthConfig{std::move(acl)};
  }
  if (o.auth_token) {
    // An empty flag is an error; the code does not fall through to the environment token.
    if (o.auth_token->empty()) {
      return Error::invalid_input("--auth-token must not be empty");
    }
    log::warn(kTarget,
              "--auth-token is visible to every local user in the process list; prefer "
              "KORVANE_AUTH_TOKEN or --acl-file");
    return AuthConfig{AuthToken{*o.auth_token, token_digest(*o.auth_token)}};
  }
  // An unset, empty or non-UTF-8 variable is skipped without a message, leaving AuthNone.
  if (const char* env = std::getenv("KORVANE_AUTH_TOKEN"); env && *env && utf8::is_valid(env)) {
    return AuthConfig{AuthToken{env, token_digest(env)}};
  }
  return AuthConfig{AuthNone{}};
}

// More lenient than resolve_auth_config. A missing "tokens" section gives an empty map, and
// entries that are not objects or lack a string "user" are skipped. Only a string user name that
// fails valid_user_name stops the load. Keys are the raw tokens.
Result<AclUsers> load_acl_users(const std::string& acl_file) {
  KORVANE_ASSIGN_OR_RETURN(Json doc, read_acl_json(acl_file));
  AclUsers users;
  const Json* tokens = section(doc, "tokens");
  if (!tokens) return users;
  for (const auto& [token, entry] : tokens->items()) {
    if (!entry.is_object()) continue;
    auto user = entry.find("user");
    if (user == entry.end() || !user->is_string()) continue;
    std::string name = user->get<std::string>();
    if (!valid_user_name(name)) {
      return Error::invalid_data("ACL token " + in_quotes(token_fingerprint(token)) +
                                 " has an invalid user name " + in_quotes(name));
    }
    users.emplace(token, std::move(name));
  }
  return users;
}

}  // namespace korvane::serve
