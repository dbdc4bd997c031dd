/*
 * Tests list_remote and its helpers against a local ListingStandIn HTTP server whose handler picks
 * each reply from the request target. options_for points both API bases at that server, and source
 * builds a Source of a given kind and spec. The server's logs (targets(), requests()) let each
 * test count and inspect what was sent. Cases cover GitHub paging and where it stops, the
 * fall-back from organisation to user, decoding errors, the page and body caps, the request
 * time-out, Azure DevOps listing and encoding, the kinds that send no request, the encoders and
 * the environment.
 */
#include "ingest/remote_listing.h"

#include <gtest/gtest.h>

#include "ingest/listing_stand_in.h"

namespace korvane::ingest {
namespace {

using testing::github_page;
using testing::ListingStandIn;

// One server answers both GitHub and Azure DevOps targets; no token is set, so no Authorization
// header is expected unless a test adds one.
SyncOptions options_for(const ListingStandIn& server) {
  SyncOptions o;
  o.github_api = server.base_url();
  o.azdo_api = server.base_url();
  return o;
}

Source source(SourceKind kind, std::string spec) {
  Source s;
  s.kind = kind;
  s.spec = std::move(spec);
  return s;
}

// Serves an organisation of `total` repositories, 100 a page.
ListingStandIn::Handler org_of(int total) {
  // Any target not starting with "/orgs/acme/repos?" gets 404. Page arithmetic for total 250: page
  // 3 gives first 200 and n = min(100, 50) = 50; page 4 would give max(0, -50) = 0, an empty page.
  return [total](const ListingStandIn::Request& r) -> ListingStandIn::Reply {
    if (r.target.find("/orgs/acme/repos?") != 0) return {404, "{}"};
    size_t at = r.target.find("&page=");
    // std::stoi reads the digits after "&page=" and stops at the following '&'.
    int page = std::stoi(r.target.substr(at + 6));
    int first = (page - 1) * 100;
    int n = std::max(0, std::min(100, total - first));
    return {200, github_page(first, n)};
  };
}

TEST(RemoteListingTest, GithubPaging) {
  struct Case {
    int total;
    size_t requests;
  };
  // A full page of 100 leads to one more request: 100 repositories take two requests (the second
  // empty), 250 take three (the last holding 50), and 0 take one.
  for (const Case& c : {Case{100, 2}, Case{250, 3}, Case{0, 1}}) {
    SCOPED_TRACE(c.total);
    ListingStandIn server(org_of(c.total));
    auto repos = list_remote(source(SourceKind::kGithubOwner, "acme"), options_for(server));
    ASSERT_TRUE(repos.ok()) << repos.error().to_string();
    ASSERT_EQ(repos->size(), size_t(c.total));
    if (c.total > 0) {
      EXPECT_EQ(repos->front(), (RemoteRepo{"r0", "https://github.com/o/r0.git", false, false}));
      EXPECT_EQ(repos->back().name, "r" + std::to_string(c.total - 1));
    }
    std::vector<std::string> targets = server.targets();
    ASSERT_EQ(targets.size(), c.requests);
    EXPECT_EQ(targets[0], "/orgs/acme/repos?per_page=100&page=1&type=all");
    EXPECT_EQ(targets.back(),
              "/orgs/acme/repos?per_page=100&page=" + std::to_string(c.requests) + "&type=all");
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.header("User-Agent"), "korvane");
      EXPECT_FALSE(r.has("Authorization"));
    }
  }
}

TEST(RemoteListingTest, UserFallbackAndFailures) {
  // An account that is a user: the organisation listing answers 404, the user listing answers.
  ListingStandIn user([](const ListingStandIn::Request& r) -> ListingStandIn::Reply {
    // The second record carries an unknown "extra" object whose inner "name" must not be taken for
    // the record's own name.
    if (r.target.find("/users/bob/") == 0)
      return {200, R"([{"name":"a","clone_url":"u","fork":true},{"name":"b","clone_url":"v",
                     "archived":true,"extra":{"name":1}}])"};
    return {404, R"({"message":"Not Found"})"};
  });
  SyncOptions o = options_for(user);
  o.github_token = "tok";
  auto repos = list_remote(source(SourceKind::kGithubOwner, "bob"), o);
  ASSERT_TRUE(repos.ok()) << repos.error().to_string();
  EXPECT_EQ(*repos, (std::vector<RemoteRepo>{{"a", "u", true, false}, {"b", "v", false, true}}));
  // The organisation listing's 404 leads to one user request; two records fill less than a page,
  // so no second page is asked for.
  EXPECT_EQ(user.targets(),
            (std::vector<std::string>{"/orgs/bob/repos?per_page=100&page=1&type=all",
                                      "/users/bob/repos?per_page=100&page=1&type=all"}));
  // With github_token set, every request, the 404 one included, carries the token as "Bearer tok".
  for (const auto& r : user.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok");

  // The handler answers only "/users/bob/", so "nobody" gets 404 from both listings.
  auto missing = list_remote(source(SourceKind::kGithubOwner, "nobody"), o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "GitHub owner 'nobody' not found (as an org or a user)");

  // A rate limit is no reason to try the user listing.
  ListingStandIn limited([](const ListingStandIn::Request&) -> ListingStandIn::Reply {
    return {403, "{}"};
  });
  auto denied = list_remote(source(SourceKind::kGithubOwner, "acme"), options_for(limited));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().to_string(),
            "GET " + limited.base_url() +
                "/orgs/acme/repos?per_page=100&page=1&type=all failed: HTTP status 403 Forbidden");
  // Only a 404 leads to the user listing; a 403 ends the listing after its first request.
  EXPECT_EQ(limited.requests().size(), 1u);
}

TEST(RemoteListingTest, DecodeErrorsAndBounds) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string error;  // a part of the error chain
  };
  // Each body fails on the first page; the message is the outer "decoding" context, and the
  // expected text must appear somewhere in the error chain.
  const Case cases[] = {
      {"object", "{}", "invalid type: map, expected a sequence"},
      {"not json", "<html>", "syntax error"},
      {"missing name", R"([{"clone_url":"u"}])", "missing field `name`"},
      {"duplicate key", R"([{"name":"a","name":"b","clone_url":"u"}])", "duplicate field `name`"},
      {"element", R"([1])", "invalid type: integer `1`, expected struct GhRepo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingStandIn server([&](const ListingStandIn::Request&) -> ListingStandIn::Reply {
      return {200, c.body};
    });
    auto r = list_remote(source(SourceKind::kGithubOwner, "acme"), options_for(server));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decoding repo list from " + server.base_url() +
                                       "/orgs/acme/repos?per_page=100&page=1&type=all");
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }

  // Pages without end stop at the page cap; a body over the cap fails.
  ListingStandIn endless([](const ListingStandIn::Request&) -> ListingStandIn::Reply {
    return {200, github_page(0, 100)};
  });
  SyncOptions o = options_for(endless);
  // Every page is full, so paging never stops by itself; with max_pages 3, a full third page would
  // need a fourth request, so the listing fails after exactly three.
  o.listing.max_pages = 3;
  auto capped = list_remote(source(SourceKind::kGithubOwner, "acme"), o);
  ASSERT_FALSE(capped.ok());
  EXPECT_NE(capped.error().to_string().find("more than 3 pages"), std::string::npos);
  EXPECT_EQ(endless.requests().size(), 3u);
  o.listing.max_pages = 1000;
  // A page of 100 records exceeds 1000 bytes; the failure comes from the GET itself, so the
  // message begins "GET " rather than "decoding".
  o.listing.max_body_bytes = 1000;
  auto big = list_remote(source(SourceKind::kGithubOwner, "acme"), o);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message().rfind("GET ", 0), 0u) << big.error().to_string();

  // A server that accepts and stays silent runs into the request time-out.
  std::unique_ptr<ListingStandIn> silent;
  // The server is held in a unique_ptr so its own handler can reach it through the captured
  // reference; the 5 s stall outlasts the 200 ms total time-out.
  silent = std::make_unique<ListingStandIn>(
      [&](const ListingStandIn::Request&) -> ListingStandIn::Reply {
        silent->stay_silent(std::chrono::seconds(5));
        return {200, "[]"};
      });
  SyncOptions s = options_for(*silent);
  s.listing.total_timeout_ms = 200;
  auto timed_out = list_remote(source(SourceKind::kGithubOwner, "acme"), s);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message().rfind("GET ", 0), 0u);
}

TEST(RemoteListingTest, AzureDevOpsProject) {
  ListingStandIn server([](const ListingStandIn::Request&) -> ListingStandIn::Reply {
    // "count" is ignored, "isDisabled" becomes archived, an absent "isDisabled" means false, and
    // fork stays false.
    return {200, R"({"count":2,"value":[{"name":"One","remoteUrl":"https://x/one"},
                   {"name":"Two","remoteUrl":"https://x/two","isDisabled":true}]})"};
  });
  SyncOptions o = options_for(server);
  o.azdo_token = "pat";
  auto repos = list_remote(source(SourceKind::kAzdoProject, "my org/Proj é"), o);
  ASSERT_TRUE(repos.ok()) << repos.error().to_string();
  EXPECT_EQ(*repos, (std::vector<RemoteRepo>{{"One", "https://x/one", false, false},
                                             {"Two", "https://x/two", false, true}}));
  ASSERT_EQ(server.requests().size(), 1u);
  // The spec splits at '/' into organisation and project, each percent-encoded: space as %20, é
  // (UTF-8 C3 A9) as %C3%A9.
  EXPECT_EQ(server.requests()[0].target,
            "/my%20org/Proj%20%C3%A9/_apis/git/repositories?api-version=7.1");
  EXPECT_EQ(server.requests()[0].header("Authorization"), azdo_basic("pat"));

  ListingStandIn missing([](const ListingStandIn::Request&) -> ListingStandIn::Reply {
    return {404, "{}"};
  });
  auto failed = list_remote(source(SourceKind::kAzdoProject, "org"), options_for(missing));
  ASSERT_FALSE(failed.ok());
  // A spec without a project leaves an empty segment, hence "//"; a 404 from Azure DevOps adds the
  // hint about AZDO_TOKEN.
  EXPECT_EQ(failed.error().to_string(),
            "GET " + missing.base_url() +
                "/org//_apis/git/repositories?api-version=7.1 failed: HTTP status 404 Not Found "
                "(is AZDO_TOKEN set to a PAT with Code:Read?)");

  ListingStandIn wrong([](const ListingStandIn::Request&) -> ListingStandIn::Reply {
    return {200, "[]"};
  });
  auto shape = list_remote(source(SourceKind::kAzdoProject, "o/p"), options_for(wrong));
  ASSERT_FALSE(shape.ok());
  // A top-level array where the listing object belongs fails decoding under the record name
  // "struct AzdoList".
  EXPECT_NE(shape.error().to_string().find("expected struct AzdoList"), std::string::npos);
}

TEST(RemoteListingTest, SingleRepositoryKindsNeedNoRequest) {
  SyncOptions o;
  o.github_api = "http://127.0.0.1:1";  // nothing listens: a request would fail
  o.azdo_api = "https://dev.azure.com";
  struct Case {
    SourceKind kind;
    std::string spec;
    RemoteRepo want;
  };
  // "acme" with no repository part takes the name "repo"; for Azure DevOps all after organisation
  // and project is the name, encoded whole with '/' as %2F; a git URL's name drops ".git" and a
  // trailing '/', and an empty path again gives "repo".
  const Case cases[] = {
      {SourceKind::kGithubRepo, "acme/tool", {"tool", "https://github.com/acme/tool.git"}},
      {SourceKind::kGithubRepo, "acme", {"repo", "https://github.com/acme/repo.git"}},
      {SourceKind::kAzdoRepo,
       "my org/p/r é/x",
       {"r é/x", "https://dev.azure.com/my%20org/p/_git/r%20%C3%A9%2Fx"}},
      {SourceKind::kGitUrl, "https://h/x/name.git/", {"name", "https://h/x/name.git/"}},
      {SourceKind::kGitUrl, "git@h:", {"repo", "git@h:"}},
      {SourceKind::kGitUrl, "git@h:team/tool.git", {"tool", "git@h:team/tool.git"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = list_remote(source(c.kind, c.spec), o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::vector<RemoteRepo>{c.want});
  }
  o.github_api = "https://api.ghe.example";
  EXPECT_EQ(list_remote(source(SourceKind::kGithubRepo, "a/b"), o)->front().clone_url,
            "https://ghe.example/a/b.git");
  EXPECT_TRUE(list_remote(source(SourceKind::kLocalDir, "/x"), o)->empty());
}

TEST(RemoteListingTest, Encoders) {
  // An empty PAT still encodes ":", giving "Og=="; ":pat" is four bytes, one full group and one
  // left over, hence the two '=' of padding.
  EXPECT_EQ(azdo_basic(""), "Basic Og==");
  EXPECT_EQ(azdo_basic("pat"), "Basic OnBhdA==");
  EXPECT_EQ(base64_encode("x-access-token:t"), "eC8cW0Kgs9JpgZ8lDS79fV==");
  // Unreserved characters pass unchanged; space, '/' and both bytes of é are encoded.
  EXPECT_EQ(percent_encode("aZ09-._~ /é"), "aZ09-._~%20%2F%C3%A9");
}

// GITHUB_TOKEN is blank, so GH_TOKEN is taken with its spaces kept; the first two Azure variables
// are unset, so SYSTEM_ACCESSTOKEN wins; a blank KORVANE_AZDO_API falls back to the public base.
// The variables are unset at the end because the environment is shared by the whole process.
TEST(RemoteListingTest, OptionsFromEnvironment) {
  ::setenv("GITHUB_TOKEN", "  ", 1);
  ::setenv("GH_TOKEN", " gh ", 1);
  ::unsetenv("AZDO_TOKEN");
  ::unsetenv("AZURE_DEVOPS_EXT_PAT");
  ::setenv("SYSTEM_ACCESSTOKEN", "sys", 1);
  ::setenv("KORVANE_GITHUB_API", "http://127.0.0.1:9", 1);
  ::setenv("KORVANE_AZDO_API", " ", 1);
  SyncOptions o = SyncOptions::from_env();
  EXPECT_EQ(o.github_token, " gh ");
  EXPECT_EQ(o.azdo_token, "sys");
  EXPECT_EQ(o.github_api, "http://127.0.0.1:9");
  EXPECT_EQ(o.azdo_api, "https://dev.azure.com");
  EXPECT_FALSE(o.limit.has_value());
  for (const char* v :
       {"GITHUB_TOKEN", "GH_TOKEN", "SYSTEM_ACCESSTOKEN", "KORVANE_GITHUB_API", "KORVANE_AZDO_API"})
    ::unsetenv(v);
}

}  // namespace
}  // namespace korvane::ingest
