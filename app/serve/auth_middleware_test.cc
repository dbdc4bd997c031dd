/*
 * Table tests of auth_middleware in its token, ACL and no-auth modes, plus request_path,
 * repo_allowed and the two refusal bodies. Each row is a request head that run_rows feeds through
 * auth_middleware, checking the outcome and, for admitted requests, the team user the decision
 * carries. A row that names no user therefore asserts that none was carried, so rows such as "dot
 * user" show a header being dropped while the request is still admitted.
 */
#include "app/serve/auth_middleware.h"

#include <gtest/gtest.h>

namespace korvane::serve {
namespace {

using O = AuthDecision::Outcome;
using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// Token mode with one token, stored both as sent and as its token_digest, and an empty team-user
// table.
AuthState token_state(const std::string& token) {
  return AuthState{AuthConfig{AuthToken{token, token_digest(token)}}, {}};
}

// Four ACL entries, each built from a plain token and its digest with a shared allow list: "*",
// one "team-*" pattern, two patterns, and an empty list that allows no repository. Only team-tok
// and bob-2 map to the team user "bob", so admin-tok and none-tok carry none.
AuthState acl_state() {
  AuthAcl acl;
  auto add = [&](const char* token, std::vector<std::string> allow) {
    acl.entries.push_back(AclEntry{token_digest(token), token,
                                   std::make_shared<const std::vector<std::string>>(allow)});
  };
  add("admin-tok", {"*"});
  add("team-tok", {"team-*"});
  add("bob-2", {"team-*", "core"});
  add("none-tok", {});
  return AuthState{AuthConfig{std::move(acl)}, {{"team-tok", "bob"}, {"bob-2", "bob"}}};
}

// user defaults to nullopt, so a row that leaves it out expects an admitted decision to carry no
// team user.
struct Row {
  const char* name;
  std::string_view path;
  Headers headers;
  O want;
  std::optional<std::string> user = std::nullopt;
};

// team_user is compared only for admitted requests; refusals carry nothing the rows check.
void run_rows(const AuthState& state, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AuthDecision d = auth_middleware(state, RequestHead{"GET", r.path, r.headers});
    EXPECT_EQ(d.outcome, r.want);
    if (d.admitted()) {
      EXPECT_EQ(d.team_user, r.user);
    }
  }
}

// The token must follow "Bearer" exactly as sent: the scheme is case-sensitive, one space only, no
// percent decoding, no prefix or extension, and only the first Authorization header counts even
// when a later one is right. Only "/health" exactly is open without a token. X-Korvane-User is
// kept only for a plain name; a leading dot, a slash, an empty or a long value is dropped while
// the request is still admitted.
TEST(AuthMiddleware, TokenModeCredentialForms) {
  AuthState s = token_state("T0k3n");
  run_rows(s, {
      {"no header", "/search", {}, O::kUnauthorized},
      {"right token", "/search", {{"Authorization", "Bearer T0k3n"}}, O::kAdmit},
      {"header name case", "/search", {{"authorization", "Bearer T0k3n"}}, O::kAdmit},
      {"lower-case bearer", "/search", {{"Authorization", "bearer T0k3n"}}, O::kUnauthorized},
      {"two spaces", "/search", {{"Authorization", "Bearer  T0k3n"}}, O::kUnauthorized},
      {"bare Bearer", "/search", {{"Authorization", "Bearer"}}, O::kUnauthorized},
      {"Bearer and space", "/search", {{"Authorization", "Bearer "}}, O::kUnauthorized},
      {"Basic", "/search", {{"Authorization", "Basic T0k3n"}}, O::kUnauthorized},
      {"percent-encoded", "/search", {{"Authorization", "Bearer T0k%33n"}}, O::kUnauthorized},
      {"control byte", "/search", {{"Authorization", "Bearer T0k3n\x01"}}, O::kUnauthorized},
      {"prefix", "/search", {{"Authorization", "Bearer T0k3"}}, O::kUnauthorized},
      {"extension", "/search", {{"Authorization", "Bearer T0k3nX"}}, O::kUnauthorized},
      {"first header bad", "/search",
       {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer T0k3n"}}, O::kUnauthorized},
      {"health open", "/health", {}, O::kAdmit},
      {"health slash", "/health/", {}, O::kUnauthorized},
      {"health encoded", "/%68ealth", {}, O::kUnauthorized},
      {"admin with token", "/admin/reload", {{"Authorization", "Bearer T0k3n"}}, O::kAdmit},
      {"user header", "/search", {{"Authorization", "Bearer T0k3n"}, {"X-Korvane-User", "alice"}},
       O::kAdmit, "alice"},
      {"dot user", "/search",
       {{"Authorization", "Bearer T0k3n"}, {"X-Korvane-User", ".alice"}}, O::kAdmit},
      {"slash user", "/search", {{"Authorization", "Bearer T0k3n"}, {"X-Korvane-User", "a/b"}},
       O::kAdmit},
      {"empty user", "/search", {{"Authorization", "Bearer T0k3n"}, {"X-Korvane-User", ""}},
       O::kAdmit},
      {"long user", "/search",
       {{"Authorization", "Bearer T0k3n"}, {"X-Korvane-User", std::string_view(
                                                                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                                                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")}},
       O::kAdmit},
  });
}

// In ACL mode X-Korvane-User is ignored and the team user comes only from the token's mapping;
// "/admin/" routes need a "*" allow list, and the rule matches literal path bytes, so
// "/admin/./reload" is still refused.
TEST(AuthMiddleware, AclModeAdminRuleAndUsers) {
  AuthState s = acl_state();
  run_rows(s, {
      {"unknown token", "/search", {{"Authorization", "Bearer other"}}, O::kUnauthorized},
      {"health open", "/health", {}, O::kAdmit},
      {"team token searches", "/search", {{"Authorization", "Bearer team-tok"}}, O::kAdmit, "bob"},
      {"header ignored", "/search",
       {{"Authorization", "Bearer admin-tok"}, {"X-Korvane-User", "mallory"}}, O::kAdmit},
      {"team token admin", "/admin/reload", {{"Authorization", "Bearer team-tok"}},
       O::kForbidden},
      {"star admin", "/admin/reload", {{"Authorization", "Bearer admin-tok"}}, O::kAdmit},
      {"empty list admin", "/admin/embed", {{"Authorization", "Bearer none-tok"}}, O::kForbidden},
      // The admin rule reads the path as sent; the router matches the same bytes, so these
      // spellings reach no admin route (they are 404s there), but never lift the rule.
      {"encoded admin", "/%61dmin/reload", {{"Authorization", "Bearer team-tok"}}, O::kAdmit,
       "bob"},
      {"encoded slash", "/admin%2Freload", {{"Authorization", "Bearer team-tok"}}, O::kAdmit,
       "bob"},
      {"double slash", "//admin/reload", {{"Authorization", "Bearer team-tok"}}, O::kAdmit, "bob"},
      {"dot segment", "/admin/./reload", {{"Authorization", "Bearer team-tok"}}, O::kForbidden},
      {"upper case", "/ADMIN/reload", {{"Authorization", "Bearer team-tok"}}, O::kAdmit, "bob"},
  });
  // The decision also carries the matched entry's allow list, here bob-2's two patterns in their
  // order.
  AuthDecision d =
      auth_middleware(s, RequestHead{"GET", "/search", {{"Authorization", "Bearer bob-2"}}});
  ASSERT_TRUE(d.admitted());
  EXPECT_EQ(d.team_user, "bob");
  ASSERT_NE(d.allow, nullptr);
  EXPECT_EQ(*d.allow, (std::vector<std::string>{"team-*", "core"}));
}

// Without auth, only an absent Host or a loopback one is admitted: "localhost" in any case,
// bracketed IPv6 loopback and any 127 address, with or without a port. Names that merely begin
// with a loopback form are refused, as is any non-loopback Origin, "null" included. The user claim
// is kept and Authorization is not read, so admin routes open.
TEST(AuthMiddleware, NoneModeRefusesForeignHostsAndOrigins) {
  AuthState s{AuthConfig{AuthNone{}}, {}};
  run_rows(s, {
      {"no host", "/search", {}, O::kAdmit},
      {"loopback host", "/search", {{"Host", "127.0.0.1:7717"}}, O::kAdmit},
      {"localhost", "/search", {{"Host", "LocalHost:80"}}, O::kAdmit},
      {"v6 loopback", "/search", {{"Host", "[::1]:7717"}}, O::kAdmit},
      {"any 127 address", "/search", {{"Host", "127.8.9.10"}}, O::kAdmit},
      {"rebound name", "/search", {{"Host", "evil.example:7717"}}, O::kForbidden},
      {"lookalike", "/search", {{"Host", "127.0.0.1.evil.example"}}, O::kForbidden},
      {"localhost suffix", "/search", {{"Host", "localhost.evil.example"}}, O::kForbidden},
      {"loopback origin", "/search",
       {{"Host", "127.0.0.1:7717"}, {"Origin", "http://localhost:3000"}}, O::kAdmit},
      {"foreign origin", "/search",
       {{"Host", "127.0.0.1:7717"}, {"Origin", "https://evil.example"}}, O::kForbidden},
      {"null origin", "/search", {{"Host", "127.0.0.1:7717"}, {"Origin", "null"}}, O::kForbidden},
      {"user claim kept", "/search", {{"Host", "localhost"}, {"X-Korvane-User", "alice"}},
       O::kAdmit, "alice"},
      {"authorization ignored", "/admin/reload",
       {{"Host", "localhost"}, {"Authorization", "Basic x"}}, O::kAdmit},
  });
}

// Only targets starting with '/' give a path: the query is cut, percent escapes stay as sent, and
// absolute-form, "*" and empty targets give nullopt.
TEST(RequestPath, OriginFormOnly) {
  EXPECT_EQ(request_path("/health?x=1"), "/health");
  EXPECT_EQ(request_path("/search"), "/search");
  EXPECT_EQ(request_path("/%68ealth"), "/%68ealth");
  EXPECT_EQ(request_path("http://127.0.0.1/health"), std::nullopt);
  EXPECT_EQ(request_path("*"), std::nullopt);
  EXPECT_EQ(request_path(""), std::nullopt);
}

// The cases show '*' matching only at either end of a pattern: "a*b" matches itself but not
// "axxb". Matching is case-sensitive, any one pattern suffices, an empty list allows nothing, and
// an empty pattern matches only an empty name.
TEST(RepoAllowed, Patterns) {
  struct Case {
    std::vector<std::string> allow;
    const char* repo;
    bool want;
  };
  const Case cases[] = {
      {{"*"}, "anything", true},     {{"core*"}, "core-api", true}, {{"core*"}, "xcore", false},
      {{"*-api"}, "core-api", true}, {{"*or*"}, "core", true},      {{"a*b"}, "a*b", true},
      {{"a*b"}, "axxb", false},      {{"Core"}, "core", false},     {{}, "core", false},
      {{"**"}, "x", true},           {{""}, "", true},              {{""}, "x", false},
      {{"x", "core"}, "core", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    EXPECT_EQ(repo_allowed(c.allow, c.repo), c.want);
  }
}

// Each refusal pairs its status with a fixed JSON error body.
TEST(Refusals, Bodies) {
  EXPECT_EQ(unauthorized().status, 401);
  EXPECT_EQ(unauthorized().body, R"({"error":"unauthorized"})");
  EXPECT_EQ(forbidden().status, 403);
  EXPECT_EQ(forbidden().body, R"({"error":"forbidden"})");
}

}  // namespace
}  // namespace korvane::serve
