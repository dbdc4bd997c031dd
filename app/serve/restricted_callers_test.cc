// What callers with an allow list see over the wire, and the path rows of the authentication
// rules against the router's matching of the same raw bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/index_stats.h"
#include "app/serve/routes.h"
#include "app/serve/serve_testing.h"
#include "index/shard_damage_testing.h"
#include "index/shard_format.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;

// Runs the server under an auth setup picked per test; get adds a bearer credential to each
// request.
class RestrictedCallers : public testing::ServeFixture {
 protected:
  // The extra curl arguments, such as a method or body, go between the header and the URL.
  Reply get(const std::string& token, const std::string& path,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + token};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  }
};

// Collects the repo field of each hit; duplicates collapse and order is lost.
std::set<std::string> repos_of(const Json& hits) {
  std::set<std::string> out;
  for (const Json& h : hits) out.insert(h["repo"].get<std::string>());
  return out;
}

// Under acl_auth, alpha-tok sees only alpha, admin-tok sees alpha and beta, and nobody-tok sees
// nothing; the assertions below pin down each of these.
TEST_F(RestrictedCallers, SeeOnlyTheirRepositories) {
  start(testing::acl_auth());
  // The engine cut happens inside the caller's view: limit=1 gives alpha's hit, and the
  // truncation flag does not reveal beta.
  Json one = get("alpha-tok", "/search?q=parse_config&limit=1").json();
  ASSERT_EQ(one["hits"].size(), 1u);
  EXPECT_EQ(one["hits"][0]["repo"], "alpha");
  Json all = get("alpha-tok", "/search?q=parse_config&limit=10").json();
  EXPECT_EQ(repos_of(all["hits"]), std::set<std::string>{"alpha"});
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(repos_of(get("admin-tok", "/search?q=parse_config").json()["hits"]),
            (std::set<std::string>{"alpha", "beta"}));
  // A caller with no allowed repository gets an empty result, not an error.
  EXPECT_TRUE(get("nobody-tok", "/search?q=parse_config").json()["hits"].empty());

  EXPECT_EQ(repos_of(get("alpha-tok", "/symbol/parse_config").json()),
            std::set<std::string>{"alpha"});
  EXPECT_EQ(repos_of(get("alpha-tok", "/calls/parse_config").json()),
            std::set<std::string>{"alpha"});
  EXPECT_EQ(get("nobody-tok", "/symbol/parse_config").body, "[]");

  EXPECT_EQ(get("alpha-tok", "/stats").json()["repos"], Json::parse(R"(["alpha"])"));
  EXPECT_EQ(get("admin-tok", "/stats").json()["repos"].size(), 2u);

  // Files of other repositories are refused before the engine is asked, even when missing.
  EXPECT_EQ(get("alpha-tok", "/outline?repo=beta&path=app.py").status, 403);
  EXPECT_EQ(get("alpha-tok", "/span?repo=beta&path=missing.py").status, 403);
  EXPECT_EQ(get("alpha-tok", "/span?repo=alpha&path=src/config.rs").status, 200);
  EXPECT_EQ(get("nobody-tok", "/outline?repo=alpha&path=src/config.rs").status, 403);

  // The impact report is filtered too: each of the three lists keeps entries, and every entry
  // belongs to alpha.
  Json impact = get("alpha-tok", "/impact/symbol?name=parse_config").json();
  EXPECT_EQ(impact["roots"], Json::parse(R"(["parse_config"])"));
  for (const char* list : {"definitions", "sites", "files"}) {
    SCOPED_TRACE(list);
    EXPECT_FALSE(impact[list].empty());
    for (const Json& e : impact[list]) EXPECT_EQ(e["repo"], "alpha");
  }
  const std::string json = "Content-Type: application/json";
  // For /impact/diff the repository comes from the JSON body, and beta is refused there as well.
  EXPECT_EQ(get("alpha-tok", "/impact/diff", {"-H", json, "--data", R"({"repo":"beta","diff":""})"})
                .status,
            403);
  EXPECT_EQ(
      get("alpha-tok", "/impact/diff", {"-H", json, "--data", R"({"repo":"alpha","diff":""})"})
          .status,
      200);
}

TEST_F(RestrictedCallers, StatsCountOnlyWhatTheCallerMaySee) {
  start(testing::acl_auth());
  Result<EngineStats> whole = app::merged_stats(data_);
  ASSERT_TRUE(whole.ok());
  namespace fs = std::filesystem;
  // Alpha's two indexed files, which match the expected doc count of 2. Their sizes summed are the
  // raw bytes an alpha caller may see.
  const uint64_t alpha_raw =
      fs::file_size(alpha_ + "/src/config.rs") + fs::file_size(alpha_ + "/README.md");
  struct Case {
    const char* name;
    const char* token;
    std::vector<std::string> repos;
    uint64_t docs, raw, shards;
  };
  const Case cases[] = {
      {"every repository", "admin-tok", whole->repos, whole->doc_count, whole->total_raw_bytes,
       whole->shard_count},
      {"one repository", "alpha-tok", {"alpha"}, 2, alpha_raw, 1},
      {"none", "nobody-tok", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = get(c.token, "/stats").json();
    EXPECT_EQ(s["repos"], Json(c.repos));
    EXPECT_EQ(s["doc_count"], c.docs);
    EXPECT_EQ(s["total_raw_bytes"], c.raw);
    EXPECT_EQ(s["shard_count"], c.shards);
    // The admin's reply equals the engine's full stats. A restricted caller gets a smaller index
    // size, which is zero exactly when no shard is visible.
    if (std::string_view(c.token) == "admin-tok") {
      EXPECT_EQ(s, to_json(*whole));
    } else {
      // The extraction cache is every repository's.
      EXPECT_EQ(s["cas_entries"], 0u);
      EXPECT_EQ(s["cas_bytes"], 0u);
      EXPECT_LT(s["index_bytes"].get<uint64_t>(), whole->index_bytes);
      EXPECT_EQ(s["index_bytes"] == 0u, c.shards == 0);
    }
  }
  // One compound shard of both repositories: the visible share of its bytes.
  app::testing::ProcessResult merged =
      app::testing::run_in_process({"--data-dir", data_, "compact", "--max-shards", "1"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  Result<EngineStats> one = app::merged_stats(data_);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->shard_count, 1u);
  Json s = get("alpha-tok", "/stats").json();
  EXPECT_EQ(s["doc_count"], 2u);
  EXPECT_EQ(s["shard_count"], 1u);
  // The share is the shard's bytes scaled by alpha's share of the raw bytes, multiplied before the
  // integer division. For example, 1000 index bytes with 300 of 1200 raw bytes gives 250.
  EXPECT_EQ(s["index_bytes"], one->index_bytes * alpha_raw / one->total_raw_bytes);
}

// A null allow list leaves the report unchanged. With "a*", entries of a1 and a2 stay and b's go;
// importers, all of b, end up empty, while truncated and roots are kept.
TEST(FilterReport, KeepsOnlyAllowedEntries) {
  query::ImpactReport report;
  report.roots = {"f"};
  report.definitions = {SearchHit{"a1", "x", 1, 0, "", 1, Lang::kRust},
                        SearchHit{"b", "y", 1, 0, "", 1, Lang::kRust}};
  report.sites.push_back(query::ImpactSite{"b", "p", 1, Lang::kGo, "f", "g", 1, ""});
  report.sites.push_back(query::ImpactSite{"a2", "p", 2, Lang::kGo, "f", "g", 1, ""});
  report.files = {query::FileImpact{"b", "p", 1, 1}, query::FileImpact{"a2", "p", 1, 1}};
  report.importers = {SearchHit{"b", "z", 1, 0, "", 1, Lang::kGo}};
  report.truncated = true;
  query::ImpactReport untouched = report;
  filter_report(nullptr, untouched);
  EXPECT_EQ(untouched.sites.size(), 2u);
  filter_report(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a*"}),
                report);
  ASSERT_EQ(report.definitions.size(), 1u);
  EXPECT_EQ(report.definitions[0].repo, "a1");
  ASSERT_EQ(report.sites.size(), 1u);
  EXPECT_EQ(report.sites[0].repo, "a2");
  ASSERT_EQ(report.files.size(), 1u);
  EXPECT_TRUE(report.importers.empty());
  EXPECT_TRUE(report.truncated);
  EXPECT_EQ(report.roots, std::vector<std::string>{"f"});
}

// --path-as-is sends each path unnormalized, so the rules are checked against the same raw bytes
// the router matches.
TEST_F(RestrictedCallers, PathRowsOfTheAuthenticationRulesOverTheWire) {
  start(testing::acl_auth());
  struct Case {
    const char* method;
    const char* path;
    const char* token;  // empty: no credential
    int status;
  };
  // Only /health itself, with or without a query, is open; its trailing-slash and percent-encoded
  // forms need a credential. Other spellings of /admin are not forbidden by the rule but reach no
  // route. /admin/./reload is forbidden to alpha, yet even the admin gets 404 because no route
  // matches it.
  const Case cases[] = {
      {"GET", "/health", "", 200},
      {"GET", "/health?x=1", "", 200},
      {"GET", "/health/", "", 401},
      {"GET", "/%68ealth", "", 401},
      {"GET", "/search?q=x", "", 401},
      {"GET", "/nope", "", 401},
      {"GET", "/nope", "alpha-tok", 404},
      {"GET", "/search?q=x", "wrong", 401},
      {"POST", "/admin/reload", "alpha-tok", 403},
      {"POST", "/admin/embed", "alpha-tok", 403},
      {"POST", "/admin/embed", "nobody-tok", 403},
      {"POST", "/admin/reload", "admin-tok", 200},
      // Other spellings of the admin paths pass the rule but reach no route.
      {"POST", "/%61dmin/reload", "alpha-tok", 404},
      {"POST", "/admin%2Freload", "alpha-tok", 404},
      {"POST", "//admin/reload", "alpha-tok", 404},
      {"POST", "/ADMIN/reload", "alpha-tok", 404},
      {"POST", "/admin/./reload", "alpha-tok", 403},
      {"POST", "/admin/./reload", "admin-tok", 404},
      {"GET", "/stats", "alpha-tok", 200},
      // The embedding cache is every repository's: its totals only for callers seeing them all.
      {"GET", "/embcas/stats", "alpha-tok", 403},
      {"GET", "/embcas/stats", "nobody-tok", 403},
      {"GET", "/embcas/stats", "admin-tok", 200},
      {"GET", "/embcas/stats?x=1", "alpha-tok", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.token);
    std::vector<std::string> args = {"--path-as-is", "-X", c.method};
    // An empty token sends no Authorization header at all.
    if (*c.token) {
      args.push_back("-H");
      args.push_back(std::string("Authorization: Bearer ") + c.token);
    }
    args.push_back(url(c.path));
    Reply r = curl(args);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Refusals carry fixed JSON bodies, checked here for each 401 and 403.
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
    }
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"forbidden"})");
    }
  }
}

// Two credentials in one request are refused whatever their order: the server and a proxy in
// front of it could each take a different one.
TEST_F(RestrictedCallers, TwoCredentialsAreRefused) {
  start(testing::acl_auth());
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    int status;
  };
  const Case cases[] = {
      {"one", {"alpha-tok"}, 200},
      {"valid, then junk", {"alpha-tok", "junk"}, 400},
      {"junk, then valid", {"junk", "alpha-tok"}, 400},
      {"narrow, then wide", {"alpha-tok", "admin-tok"}, 400},
      {"the same twice", {"admin-tok", "admin-tok"}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even the open /health path answers 400 once two credentials are sent.
    for (const char* path : {"/search?q=parse_config", "/health"}) {
      SCOPED_TRACE(path);
      // The request is written over a raw connection so that every Authorization header goes out
      // exactly as listed.
      std::string head = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (const std::string& t : c.tokens) head += "Authorization: Bearer " + t + "\r\n";
      testing::RawConn conn(port());
      ASSERT_TRUE(conn.send(head + "Connection: close\r\n\r\n"));
      EXPECT_EQ(testing::raw_status(conn.read(std::chrono::seconds(20), "\r\n\r\n")), c.status);
    }
  }
}

// A damaged shard that holds only a repository outside a caller's allow list does not fail that
// caller's lookups; those who may see it get the damage, naming the shard within the data folder.
TEST_F(RestrictedCallers, DamageOutsideTheAllowListDoesNotFailTheCaller) {
  namespace fs = std::filesystem;
  namespace section = index::section;
  // Each round damages a fresh recursive copy, so damage from an earlier case never carries over.
  const std::string pristine = data_;
  struct Case {
    uint32_t kind;
    const char* path;
  };
  const Case cases[] = {
      {section::kPostings, "/search?q=parse_config"},
      {section::kContent, "/search?q=parse_config"},
      {section::kSymbolPostings, "/symbol/parse_config"},
      {section::kSymbolPostings, "/impact/symbol?name=parse_config"},
      {section::kCallPostings, "/calls/parse_config"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with section " + std::to_string(c.kind) + " damaged");
    data_ = tmp_.path() + "/copy" + std::to_string(round++);
    fs::copy(pristine, data_, fs::copy_options::recursive);
    std::string beta_shard;
    {
      auto engine = query::Engine::open(data_);
      ASSERT_TRUE(engine.ok());
      for (const index::Shard& shard : (*engine)->shards().shards()) {
        if (shard.repos() == std::vector<std::string>{"beta"}) beta_shard = shard.path();
      }
    }
    ASSERT_FALSE(beta_shard.empty()) << "beta has a shard of its own";
    ASSERT_TRUE(index::testing::overwrite_section(beta_shard, c.kind));
    start(testing::acl_auth());

    Reply own = get("alpha-tok", c.path);
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_NE(own.body.find("alpha"), std::string::npos) << own.body;
    EXPECT_EQ(own.body.find("beta"), std::string::npos) << own.body;

    // The admin's lookup fails with 500. Its error names the shard relative to the data folder and
    // never contains the temporary path.
    Reply every = get("admin-tok", c.path);
    EXPECT_EQ(every.status, 500) << every.body;
    const Json error = every.json().value("error", Json());
    ASSERT_TRUE(error.is_string()) << every.body;
    const std::string text = error.get<std::string>();
    const std::string named = "shards/" + fs::path(beta_shard).filename().string();
    EXPECT_NE(text.find(named), std::string::npos) << text;
    EXPECT_EQ(text.find(tmp_.path()), std::string::npos) << text;

    // MCP over HTTP names the shard within the data folder too, alone and in a batch.
    if (std::string_view(c.path).substr(0, 8) != "/search?") continue;
    const Json call = {
        {"jsonrpc", "2.0"},
        {"id", 7},
        {"method", "tools/call"},
        {"params", {{"name", "code_search"}, {"arguments", {{"query", "parse_config"}}}}}};
    // The call is sent alone and as a two-element batch.
    for (const Json& body : {call, Json::array({call, call})}) {
      Reply mcp =
          curl({"-H", "Authorization: Bearer admin-tok", "-H", "Content-Type: application/json",
                "--data-binary", body.dump(), url("/mcp")});
      EXPECT_EQ(mcp.status, 200) << mcp.body;
      EXPECT_NE(mcp.body.find(named), std::string::npos) << mcp.body;
      EXPECT_EQ(mcp.body.find(tmp_.path()), std::string::npos) << mcp.body;
    }
  }
}

// Sets the length of one section's directory entry past the file's end: the shard no longer
// opens ("section out of bounds"), while its META still names its repositories.
bool break_directory_entry(const std::string& shard, uint32_t kind) {
  // Returns false when the file will not open, a read falls short, or no entry has the given kind.
  // It returns true only after the write succeeds.
  std::fstream f(shard, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  char head[64];
  if (!f.read(head, sizeof head)) return false;
  uint32_t sections = 0;
  // The section count is four bytes at offset 12 of the 64-byte header, copied in the machine's
  // byte order.
  std::memcpy(&sections, head + 12, 4);
  for (uint32_t i = 0; i < sections; ++i) {
    char entry[24];
    // Directory entries are 24 bytes each, starting right after the header, and the kind is their
    // first four bytes. For example, entry 2 starts at 64 + 48 = 112, and its eight-byte length at
    // 128.
    f.seekg(64 + 24 * std::streamoff(i));
    if (!f.read(entry, sizeof entry)) return false;
    uint32_t k = 0;
    std::memcpy(&k, entry, 4);
    if (k != kind) continue;
    // 2^40 bytes (1 TiB) is far beyond the end of any test shard.
    const uint64_t huge = uint64_t(1) << 40;
    f.seekp(64 + 24 * std::streamoff(i) + 16);
    f.write(reinterpret_cast<const char*>(&huge), 8);
    return bool(f);
  }
  return false;
}

// A shard of a repository outside the caller's list that no longer opens at all fails neither
// the caller without an overlay nor the one with an overlay, whose view is opened afresh after
// the damage; a caller who may see that repository gets the damage, named within the folder.
TEST_F(RestrictedCallers, UnopenableShardOutsideTheListFailsNoOverlayView) {
  namespace fs = std::filesystem;
  // al-tok and plain-tok both see alph* repositories, but only al-tok has a user name, and so an
  // overlay. boss-tok sees every repository as user boss.
  start(testing::acl_auth(
      {{"al-tok", {"alph*"}, "al"}, {"plain-tok", {"alph*"}, ""}, {"boss-tok", {"*"}, "boss"}}));
  std::string beta_shard;
  // Found through the running engine, since the server is already started.
  for (const index::Shard& shard : state_.engine->get()->shards().shards()) {
    if (shard.repos() == std::vector<std::string>{"beta"}) beta_shard = shard.path();
  }
  ASSERT_FALSE(beta_shard.empty());
  // Views opened before the damage, as a running server has them.
  EXPECT_EQ(get("al-tok", "/search?q=parse_config").status, 200);
  ASSERT_TRUE(break_directory_entry(beta_shard, index::section::kPostings));
  // Overlays saved after the damage make the views of al and boss be opened again, this time over
  // the unopenable shard.
  for (const char* user : {"al", "boss"}) {
    testing::save_deleting_overlay(data_, user, "alpha", {"README.md"});
  }
  struct Case {
    const char* token;
    const char* path;
  };
  // Plain search, hybrid search and symbol lookups, for the caller with an overlay and the one
  // without. Each must still return alpha's file.
  const Case mine[] = {
      {"al-tok", "/search?q=parse_config"},
      {"al-tok", "/search?q=parse_config&mode=hybrid"},
      {"al-tok", "/symbol/parse_config"},
      {"plain-tok", "/search?q=parse_config"},
  };
  for (const Case& c : mine) {
    SCOPED_TRACE(std::string(c.token) + " " + c.path);
    Reply r = get(c.token, c.path);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("src/config.rs"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("beta"), std::string::npos) << r.body;
  }
  // boss may see beta, so boss gets a 500 naming the shard within the data folder and never the
  // temporary path.
  Reply boss = get("boss-tok", "/search?q=parse_config");
  EXPECT_EQ(boss.status, 500) << boss.body;
  EXPECT_NE(boss.body.find("shards/" + fs::path(beta_shard).filename().string()), std::string::npos)
      << boss.body;
  EXPECT_EQ(boss.body.find(tmp_.path()), std::string::npos) << boss.body;
}

// A single shared token admits every repository and the admin and embedding-cache routes; any
// other token is refused, and /health stays open.
TEST_F(RestrictedCallers, TokenModeRestrictsNothing) {
  start(testing::token_auth("sekrit"));
  Json all = get("sekrit", "/search?q=parse_config").json();
  EXPECT_EQ(repos_of(all["hits"]), (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(get("sekrit", "/admin/reload", {"-X", "POST"}).status, 200);
  EXPECT_EQ(get("sekrit", "/embcas/stats").status, 200);
  EXPECT_EQ(get("other", "/search?q=parse_config").status, 401);
  EXPECT_EQ(curl({url("/health")}).status, 200);
}

}  // namespace
}  // namespace korvane::serve
