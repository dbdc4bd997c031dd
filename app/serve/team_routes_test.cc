// The team routes, the embedding routes, and per-user views over overlay state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/serve/engine_view.h"
#include "app/serve/routes.h"
#include "app/serve/serve_testing.h"
#include "ingest/team_layers.h"
#include "ingest/team_state.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::Reply;
using testing::locked;

class TeamRoutes : public testing::ServeFixture {
 protected:
  Reply worktree(std::vector<std::string> headers, const std::string& token = "") {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", ""};
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    if (!token.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer " + token);
    }
    args.push_back(url("/team/worktree"));
    return curl(args);
  }
  // An overlay of `user` over alpha that deletes src/config.rs (no shard).
  void delete_overlay(const std::string& user) {
    ingest::OverlayState o;
    o.repo = "alpha";
    o.user = user;
    o.base = std::string(40, 'a');
    o.deleted = {"src/config.rs"};
    o.patch_hash = std::string(64, 'b');
    o.updated_at = "2026-12-13T10:00:00Z";
    ASSERT_TRUE(ingest::save_overlay(data_, o).ok());
  }
};

TEST_F(TeamRoutes, WorktreeChecksInOrder) {
  start();
  ASSERT_EQ(app::testing::git(alpha_,
                              {"remote", "add", "origin", "https://git.example.com/Team/Alpha.git"})
                .status,
            0);
  const std::string user = "X-Korvane-User: alice";
  const std::string base = "X-Korvane-Base: " + std::string(40, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no user",
       {"X-Korvane-Repo: alpha", base},
       400,
       R"({"error":"no user: map this token to a \"user\" in the ACL file, or send X-Korvane-User"})"},
      {"invalid user is no user",
       {"X-Korvane-User: .alice", "X-Korvane-Repo: alpha", base},
       400,
       ""},
      {"no repo", {user, base}, 400, R"({"error":"missing X-Korvane-Repo"})"},
      {"blank repo",
       {user, "X-Korvane-Repo:    ", base},
       400,
       R"({"error":"missing X-Korvane-Repo"})"},
      {"no base", {user, "X-Korvane-Repo: alpha"}, 400, R"({"error":"missing X-Korvane-Base"})"},
      {"unknown repo",
       {user, "X-Korvane-Repo:  ghost ", base},
       404,
       R"({"error":"no registered repo matches 'ghost'"})"},
      {"unknown remote",
       {user, "X-Korvane-Repo: git@elsewhere.org:x/y.git", base},
       404,
       R"({"error":"no registered repo matches 'git@elsewhere.org:x/y.git'"})"},
      {"by name", {user, "X-Korvane-Repo:  alpha ", base}, 501, ""},
      {"by remote", {user, "X-Korvane-Repo: git@git.example.com:team/alpha", base}, 501, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = worktree(c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_TRUE(locked(state_.team->remotes_mu, [&] { return state_.team->remotes.has_value(); }));
  // A 3 MiB patch reaches the handler (the route's limit is 32 MiB).
  const std::string patch = tmp_.path() + "/big.patch";
  app::testing::write_file(patch, std::string(3 << 20, 'p'));
  Reply big = curl({"-H", user, "-H", "X-Korvane-Repo: alpha", "-H", base, "--data-binary",
                    "@" + patch, url("/team/worktree")});
  EXPECT_EQ(big.status, 501) << big.body;
}

TEST_F(TeamRoutes, RestrictedCallersAndOverlayLists) {
  AuthState auth = testing::acl_auth();
  start(std::move(auth));
  const std::string base = "X-Korvane-Base: " + std::string(40, 'a');
  // alpha-tok is the user "al", restricted to alph*.
  EXPECT_EQ(worktree({"X-Korvane-Repo: beta", base}, "alpha-tok").status, 403);
  EXPECT_EQ(worktree({"X-Korvane-Repo: alpha", base}, "alpha-tok").status, 501);
  // admin-tok has no user; the header is ignored in ACL mode.
  EXPECT_EQ(worktree({"X-Korvane-User: bob", "X-Korvane-Repo: alpha", base}, "admin-tok").status,
            400);

  EXPECT_EQ(curl({"-H", "Authorization: Bearer admin-tok", url("/team/overlays")}).body,
            R"({"error":"no user for this request"})");
  EXPECT_EQ(curl({"-H", "Authorization: Bearer alpha-tok", url("/team/overlays")}).body,
            R"({"overlays":[],"user":"al"})");
  delete_overlay("al");
  Json listed = curl({"-H", "Authorization: Bearer alpha-tok", url("/team/overlays")}).json();
  ASSERT_EQ(listed["overlays"].size(), 1u);
  EXPECT_EQ(listed["overlays"][0]["deleted"], Json::parse(R"(["src/config.rs"])"));
  EXPECT_EQ(listed["overlays"][0]["shard"], nullptr);
  EXPECT_EQ(listed["overlays"][0]["repo"], "alpha");
}

TEST_F(TeamRoutes, UserViewsFollowTheirOverlays) {
  start();
  const std::string alice = "X-Korvane-User: alice";
  auto files = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = extra;
    args.push_back(url("/search?q=parse_config&limit=10"));
    std::set<std::string> out;
    const Json reply = curl(args).json();
    for (const Json& h : reply["hits"]) {
      out.insert(h["repo"].get<std::string>() + ":" + h["path"].get<std::string>());
    }
    return out;
  };
  const std::set<std::string> everything = {"alpha:README.md", "alpha:src/config.rs",
                                            "beta:app.py"};
  EXPECT_EQ(files({"-H", alice}), everything);
  // The server's threads fill the cache: it is read under its lock.
  auto cached = [&] {
    return locked(state_.team->entries_mu, [&] { return state_.team->entries; });
  };
  EXPECT_TRUE(cached().empty());  // no overlays: the shared engine
  delete_overlay("alice");
  std::set<std::string> hidden = everything;
  hidden.erase("alpha:src/config.rs");
  EXPECT_EQ(files({"-H", alice}), hidden);
  EXPECT_EQ(files({}), everything);
  EXPECT_EQ(files({"-H", "X-Korvane-User: bob"}), everything);
  ASSERT_EQ(cached().size(), 1u);
  EnginePtr first = cached().begin()->second.engine;
  EXPECT_EQ(files({"-H", alice}), hidden);
  EXPECT_EQ(cached().begin()->second.engine, first);  // reused
  EXPECT_EQ(curl({"-H", alice, url("/span?repo=alpha&path=src/config.rs")}).status, 404);
  EXPECT_EQ(curl({url("/span?repo=alpha&path=src/config.rs")}).status, 200);

  // The overlay goes away (as the janitor would remove it): back to the shared engine.
  ASSERT_EQ(ingest::prune_overlays(data_, std::chrono::nanoseconds(0)), 1u);
  EXPECT_EQ(files({"-H", alice}), everything);
}

TEST_F(TeamRoutes, EmbeddingRoutes) {
  start();
  Json before = curl({url("/embcas/stats")}).json();
  EXPECT_EQ(before, Json::parse(R"({"bytes":0,"entries":0,"model_id":"hash-v1"})"));
  state_.embed_running->store(true);
  Reply busy = curl({"-X", "POST", url("/admin/embed")});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"an embedding run is already in progress"})");
  state_.embed_running->store(false);
  Reply run = curl({"-X", "POST", url("/admin/embed")});
  ASSERT_EQ(run.status, 200) << run.body;
  Json reports = run.json()["reports"];
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["repo"], "alpha");
  EXPECT_EQ(reports[1]["repo"], "beta");
  for (const char* key :
       {"cas_hits", "cas_misses", "chunks", "elapsed_ms", "embedded", "index_build_ms"}) {
    EXPECT_TRUE(reports[0][key].is_number_unsigned()) << key;
  }
  EXPECT_GT(reports[0]["chunks"].get<uint64_t>(), 0u);
  EXPECT_FALSE(state_.embed_running->load());
  EXPECT_GT(curl({url("/embcas/stats")}).json()["entries"].get<uint64_t>(), 0u);
}

}  // namespace
}  // namespace korvane::serve
