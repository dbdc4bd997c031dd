/*
 * Checks form decoding with table cases and with one combined query string. It then checks the
 * router's path matching and the JSON content-type test against expected outcomes.
 */
#include "app/serve/form_params.h"

#include <gtest/gtest.h>

#include "app/serve/router.h"

namespace korvane::serve {
namespace {

TEST(FormParams, DecodingAndFields) {
  struct Case {
    std::string_view in;
    bool plus;
    std::string_view out;
  };
  // The cases cover '+' with and without plus_is_space, invalid or truncated escapes that stay
  // literal, and escapes that decode to '%' and '+'.
  const Case cases[] = {{"a+b", true, "a b"},     {"a+b", false, "a+b"}, {"%41%62", true, "Ab"},
                        {"%zz%4", true, "%zz%4"}, {"%", true, "%"},      {"100%25", true, "100%"},
                        {"%2B", true, "+"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, c.plus), c.out);
  }
  // "%26" decodes to '&' inside q because splitting happens first, and "&&" adds nothing. "x" has
  // no '=' and gets an empty value. "other" repeats but is not known, so there is no duplicate
  // refusal.
  auto p = FormParams::parse("q=a+b%26c&&limit=%2B7&x&other=1&other=2&start=",
                             {"q", "limit", "x", "start"});
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->text("q"), "a b&c");
  EXPECT_EQ(p->text("x"), "");
  EXPECT_EQ(p->text("other"), std::nullopt);
  // "%2B7" decodes to "+7", and the single leading '+' is accepted, which gives 7.
  EXPECT_EQ(*p->u64("limit"), std::optional<uint64_t>(7));
  // The empty value is present but has no digits, so the integer read fails and does not give
  // nullopt.
  EXPECT_FALSE(p->u32("start").ok());
  EXPECT_EQ(*p->u32("missing"), std::nullopt);
  // 4294967296 is one past the uint32_t maximum, and 4294967295 is the largest value accepted.
  auto big = FormParams::parse("n=4294967296&m=4294967295", {"n", "m"});
  EXPECT_FALSE(big->u32("n").ok());
  EXPECT_EQ(*big->u32("m"), std::optional<uint32_t>(4294967295u));
  EXPECT_EQ(big->u32("n").error().message(),
            "Failed to deserialize query string: n: number too large to fit in target type");
}

TEST(RouterMatch, RawPathsAndParameters) {
  Router r;
  auto h = [](HttpRequest&) { return empty_reply(200); };
  r.add("GET", "/symbol/{name}", h);
  r.add("GET", "/mcp", h);
  r.add("POST", "/mcp", h);
  using K = RouteMatch::Kind;
  struct Case {
    const char* method;
    const char* path;
    K kind;
    const char* param_or_allow;
  };
  // Path parameters are expected to be percent-decoded without turning '+' into a space, and an
  // escaped '/' still matches one segment. Empty or trailing segments do not match, method and
  // path compare with case, and a wrong method lists the allowed ones.
  const Case cases[] = {
      {"GET", "/symbol/a%20b", K::kFound, "a b"},
      {"GET", "/symbol/a+b", K::kFound, "a+b"},
      {"GET", "/symbol/%2Fetc", K::kFound, "/etc"},
      {"GET", "/symbol/", K::kNotFound, ""},
      {"GET", "/symbol", K::kNotFound, ""},
      {"GET", "/symbol/a/", K::kNotFound, ""},
      {"GET", "/symbol/%C3%28", K::kBadPath, ""},
      {"PUT", "/mcp", K::kMethodNotAllowed, "GET,POST"},
      {"get", "/mcp", K::kMethodNotAllowed, "GET,POST"},
      {"GET", "/mcp/", K::kNotFound, ""},
      {"GET", "/MCP", K::kNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteMatch m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == K::kFound) {
      EXPECT_EQ(m.params.at(0), c.param_or_allow);
    }
    if (c.kind == K::kMethodNotAllowed) {
      EXPECT_EQ(m.allow, c.param_or_allow);
    }
  }
  // The media type is expected to compare without case and to ignore parameters. A "+json" suffix
  // counts only after a subtype name, and other types or longer names are refused.
  EXPECT_TRUE(is_json_content_type("application/json"));
  EXPECT_TRUE(is_json_content_type("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(is_json_content_type("application/problem+json"));
  EXPECT_FALSE(is_json_content_type("text/json"));
  EXPECT_FALSE(is_json_content_type("application/jsonx"));
  EXPECT_FALSE(is_json_content_type("application/+json"));
}

}  // namespace
}  // namespace korvane::serve
