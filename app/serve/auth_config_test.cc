/*
 * Tests auth mode selection, ACL and OIDC file validation, the user name rule and token lookup.
 * Table-driven cases write a fresh acl.json into a temporary directory and set or clear
 * KORVANE_AUTH_TOKEN through EnvToken. Error cases compare message prefixes or substrings, which
 * pins the wording users see.
 */
#include "app/serve/auth_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/temp_dir.h"

namespace korvane::serve {
namespace {

// Sets the variable for one case, or removes it when given null. The destructor always removes it,
// so no case leaks a value into the next.
struct EnvToken {
  explicit EnvToken(const char* value) {
    if (value) {
      ::setenv("KORVANE_AUTH_TOKEN", value, 1);
    } else {
      ::unsetenv("KORVANE_AUTH_TOKEN");
    }
  }
  ~EnvToken() { ::unsetenv("KORVANE_AUTH_TOKEN"); }
};

std::string write_acl(const TempDir& dir, const std::string& text) {
  std::string path = dir / "acl.json";
  // Truncates the file, so each case rewrites the same path with its own text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

std::string mode_name(const AuthConfig& c) {
  // The order must match AuthConfig's alternatives, since the name is chosen by variant index.
  static const char* kNames[] = {"None", "Token", "Acl", "Oidc"};
  return kNames[c.index()];
}

TEST(ResolveAuthConfig, PrecedenceAndMessages) {
  TempDir dir;
  std::string acl = write_acl(dir, R"({"tokens":{"t1":{"allow":["core","team-*"]}}})");
  std::string missing = dir / "nope.json";
  struct Case {
    const char* name;
    AuthOptions options;
    const char* env;
    std::string want;  // mode name, or the error text
  };
  // "empty flag token" sets the environment to "x" to show that an empty flag is rejected rather
  // than replaced by the environment token. "acl beats token" shows the precedence. "missing acl
  // file" expects the path once, followed by the system error.
  const Case cases[] = {
      {"nothing", {}, nullptr, "None"},
      {"empty env", {}, "", "None"},
      {"env token", {}, "secret", "Token"},
      {"flag token", {.auth_token = "secret"}, nullptr, "Token"},
      {"empty flag token", {.auth_token = ""}, "x", "error: --auth-token must not be empty"},
      {"acl beats token", {.auth_token = "secret", .acl_file = acl}, nullptr, "Acl"},
      {"audience alone", {.acl_file = acl, .oidc_audience = "app"}, nullptr,
       "error: --oidc-audience requires --oidc-issuer (got audience 'app')"},
      {"issuer without audience", {.oidc_issuer = "https://id.example"}, nullptr,
       "error: --oidc-audience is required with --oidc-issuer"},
      {"issuer without acl", {.oidc_issuer = "https://id.example", .oidc_audience = "a"}, nullptr,
       R"(error: OIDC mode needs --acl-file with a "users" section)"},
      {"missing acl file", {.acl_file = missing}, nullptr,
       "error: reading ACL file " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvToken env(c.env);
    auto r = resolve_auth_config(c.options);
    std::string got = r.ok() ? mode_name(*r) : "error: " + r.error().to_string();
    // A prefix match, so text that continues past `want` still passes.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    if (r.ok() && std::holds_alternative<AuthToken>(*r)) {
      // With no flag, value_or falls back to the environment string the case set.
      EXPECT_EQ(std::get<AuthToken>(*r).token, c.options.auth_token.value_or(c.env));
    }
  }
}

TEST(ResolveAuthConfig, AclFileRules) {
  TempDir dir;
  std::string fp = token_fingerprint("tok");
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" for success
  };
  // "entry not object" gets the same message as a missing allow array. "users ignored" shows that
  // ACL mode never reads "users", even when it is not an object. "not json" checks only the
  // context prefix, since the rest comes from the JSON library.
  const Case cases[] = {
      {"empty object", "{}", R"(ACL file missing top-level "tokens" object)"},
      {"tokens not object", R"({"tokens":[]})", R"(ACL file missing top-level "tokens" object)"},
      {"no allow", R"({"tokens":{"tok":{}}})", "ACL token \"" + fp + R"(" missing "allow" array)"},
      {"entry not object", R"({"tokens":{"tok":3}})",
       "ACL token \"" + fp + R"(" missing "allow" array)"},
      {"allow not strings", R"({"tokens":{"tok":{"allow":[1]}}})",
       "ACL token \"" + fp + "\" has a non-string allow pattern"},
      {"empty token key", R"({"tokens":{"":{"allow":["*"]}}})", "lists an empty token"},
      {"empty tokens", R"({"tokens":{}})", ""},
      {"users ignored", R"({"tokens":{"tok":{"allow":[]}},"users":5})", ""},
      {"not json", "{", "parsing ACL file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_acl(dir, c.text);
    auto r = resolve_auth_config({.acl_file = path});
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(std::holds_alternative<AuthAcl>(*r));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << r.error().to_string();
      // A bearer token never appears in a message.
      EXPECT_EQ(r.error().to_string().find("\"tok\""), std::string::npos);
    }
  }
}

TEST(ResolveAuthConfig, OidcUsersSectionIsCheckedBeforeDiscovery) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string issuer;
    std::string want;
  };
  // Every case fails before OidcAuth::discover, so no provider is needed. A numeric "user" is
  // ignored, so the identity "a|b" fails the rule on '|'. "///" strips to empty, and "HTTPS" fails
  // the case-sensitive prefix test.
  const Case cases[] = {
      {"no users", R"({"tokens":{}})", "https://id.example",
       R"(ACL file missing top-level "users" object)"},
      {"empty users", R"({"users":{}})", "https://id.example",
       R"(OIDC mode needs at least one entry in the ACL file's "users" section)"},
      {"user without allow", R"({"users":{"a@x":{}}})", "https://id.example",
       R"(ACL user "a@x" missing "allow" array)"},
      {"allow not strings", R"({"users":{"a@x":{"allow":[true]}}})", "https://id.example",
       R"(ACL user "a@x" allow entries must be strings)"},
      {"identity breaks the rule", R"({"users":{"a b":{"allow":[]}}})", "https://id.example",
       R"(ACL user "a b" maps to an invalid user name "a b")"},
      {"numeric user counts as none", R"({"users":{"a|b":{"allow":[],"user":7}}})",
       "https://id.example", R"(ACL user "a|b" maps to an invalid user name "a|b")"},
      {"slashes only", R"({"users":{"a@x":{"allow":[]}}})", "///", "--oidc-issuer must be a URL"},
      {"capital scheme", R"({"users":{"a@x":{"allow":[]}}})", "HTTPS://id.example",
       "--oidc-issuer must be a URL"},
      {"no scheme", R"({"users":{"a@x":{"allow":[]}}})", "id.example",
       "--oidc-issuer must be a URL"},
      {"plain http elsewhere", R"({"users":{"a@x":{"allow":[]}}})", "http://id.example",
       "--oidc-issuer must be an https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_acl(dir, c.text);
    auto r = resolve_auth_config(
        {.acl_file = path, .oidc_issuer = c.issuer, .oidc_audience = "app"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().substr(0, c.want.size()), c.want);
  }
}

TEST(LoadAclUsers, ReadsValidNamesAndSkipsOthers) {
  TempDir dir;
  std::string path = write_acl(
      dir,
      R"({"tokens":{"a":{"allow":[],"user":"alice"},"b":{"allow":[],"user":5},"c":7,"d":{}}})");
  auto users = load_acl_users(path);
  ASSERT_TRUE(users.ok()) << users.error().to_string();
  EXPECT_EQ(*users, (AclUsers{{"a", "alice"}}));

  path = write_acl(dir, R"({"tokens":{"zz":{"allow":[],"user":".hidden"}}})");
  users = load_acl_users(path);
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().to_string(),
            "ACL token \"" + token_fingerprint("zz") + R"(" has an invalid user name ".hidden")");

  // A file with no "tokens" section loads as an empty map, not an error.
  path = write_acl(dir, R"({"users":{}})");
  users = load_acl_users(path);
  ASSERT_TRUE(users.ok());
  EXPECT_TRUE(users->empty());
}

TEST(ValidUserName, Rule) {
  EXPECT_TRUE(valid_user_name("alice"));
  EXPECT_TRUE(valid_user_name("a.b-c_d@example.com"));
  EXPECT_TRUE(valid_user_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_user_name(std::string(65, 'a')));
  EXPECT_FALSE(valid_user_name(""));
  EXPECT_FALSE(valid_user_name(".alice"));
  EXPECT_FALSE(valid_user_name("a/b"));
  EXPECT_FALSE(valid_user_name("a b"));
  // The bytes of a multi-byte UTF-8 character lie above ASCII, so the name fails the rule.
  EXPECT_FALSE(valid_user_name("caf\xc3\xa9"));
}

TEST(AuthAcl, FindsExactTokensOnly) {
  AuthAcl acl;
  for (const char* t : {"alpha", "beta", "gamma"}) {
    // Null allow lists suffice here because find reads only digests.
    acl.entries.push_back(AclEntry{token_digest(t), t, nullptr});
  }
  ASSERT_NE(acl.find("beta"), nullptr);
  EXPECT_EQ(acl.find("beta")->token, "beta");
  // A prefix or an extension of a listed token misses, since whole digests are compared.
  EXPECT_EQ(acl.find("bet"), nullptr);
  EXPECT_EQ(acl.find("betaa"), nullptr);
  EXPECT_EQ(acl.find(""), nullptr);
}

}  // namespace
}  // namespace korvane::serve
