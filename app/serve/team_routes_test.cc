// The team routes, the embedding routes, and per-user views over overlay state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "app/serve/engine_view.h"
#include "app/serve/routes.h"
#include "app/serve/serve_testing.h"
#include "index/shard_damage_testing.h"
#include "ingest/lock_file.h"
#include "ingest/lock_testing.h"
#include "ingest/team_layers.h"
#include "ingest/team_state.h"

namespace korvane::serve {
namespace {

using testing::curl;
using testing::locked;
using testing::Reply;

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
    testing::save_deleting_overlay(data_, user, "alpha", {"src/config.rs"});
  }
  // A fresh fetch stamp: an update with a base the checkout lacks fetches nothing for a minute.
  void fetched_just_now(const std::string& repo) {
    app::testing::write_file(data_ + "/team/.fetch/" + repo, "");
  }
};

TEST_F(TeamRoutes, WorktreeChecksInOrder) {
  start();
  fetched_just_now("alpha");  // the origin below is not reachable from tests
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
      // Resolved: the update runs (an empty body clears an overlay).
      {"by name", {user, "X-Korvane-Repo:  alpha ", base}, 200, ""},
      {"by remote", {user, "X-Korvane-Repo: git@git.example.com:team/alpha", base}, 200, ""},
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
  EXPECT_EQ(big.status, 409) << big.body;
}

TEST_F(TeamRoutes, RestrictedCallersAndOverlayLists) {
  AuthState auth = testing::acl_auth();
  start(std::move(auth));
  const std::string base = "X-Korvane-Base: " + std::string(40, 'a');
  // alpha-tok is the user "al", restricted to alph*.
  EXPECT_EQ(worktree({"X-Korvane-Repo: beta", base}, "alpha-tok").status, 403);
  EXPECT_EQ(worktree({"X-Korvane-Repo: alpha", base}, "alpha-tok").status, 200);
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

// Three tokens of one user with different allow lists: what each learns of the repositories
// outside its list through the two team routes.
TEST_F(TeamRoutes, NothingOfRepositoriesOutsideTheAllowList) {
  start(testing::acl_auth(
      {{"every-tok", {"*"}, "al"}, {"alpha-tok", {"alph*"}, "al"}, {"none-tok", {}, "al"}}));
  fetched_just_now("alpha");  // the origin below is not reachable from tests
  fetched_just_now("beta");
  ASSERT_EQ(app::testing::git(alpha_,
                              {"remote", "add", "origin", "https://git.example.com/Team/Alpha.git"})
                .status,
            0);
  // beta's origin is a folder: a URL of any scheme whose path is that folder names it.
  ASSERT_EQ(
      app::testing::git(beta_, {"remote", "add", "origin", "/srv/git/hidden/beta.git"}).status, 0);
  for (const char* repo : {"alpha", "beta"}) {
    testing::save_deleting_overlay(data_, "al", repo, {"gone.txt"});
  }
  struct ListCase {
    const char* token;
    std::vector<std::string> repos;
  };
  const ListCase lists[] = {
      {"every-tok", {"alpha", "beta"}},
      {"alpha-tok", {"alpha"}},
      {"none-tok", {}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(std::string("overlays with ") + c.token);
    Reply r = curl({"-H", std::string("Authorization: Bearer ") + c.token, url("/team/overlays")});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json listed = r.json();
    std::vector<std::string> repos;
    for (const Json& o : listed["overlays"]) repos.push_back(o["repo"].get<std::string>());
    EXPECT_EQ(repos, c.repos);
    EXPECT_EQ(listed["user"], "al");
  }

  const std::string forbidden = R"({"error":"forbidden"})";
  struct PushCase {
    const char* name;
    const char* token;
    std::string repo;
    int status;
    std::string body;  // the whole body, when not empty
  };
  const PushCase pushes[] = {
      {"another repository", "alpha-tok", "beta", 403, forbidden},
      {"a repository that does not exist", "alpha-tok", "ghost", 403, forbidden},
      // As /span answers: what the list admits may be told missing.
      {"a missing one the list would admit", "alpha-tok", "alphabet", 404,
       R"({"error":"no registered repo matches 'alphabet'"})"},
      {"an unknown remote", "alpha-tok", "git@elsewhere.org:x/y.git", 403, forbidden},
      // A URL is never tried as a name, so a scheme the list would admit as a name tells
      // nothing: the hidden repository and a path that names none answer alike.
      {"a URL of the hidden repository", "alpha-tok", "alph:///srv/git/hidden/beta.git", 403,
       forbidden},
      {"the same URL form naming nothing", "alpha-tok", "alph:///srv/git/hidden/none.git", 403,
       forbidden},
      {"an scp form naming nothing", "alpha-tok", "alpha:srv/git/none.git", 403, forbidden},
      {"its own repository by remote", "alpha-tok", "git@git.example.com:team/alpha", 200, ""},
      {"its own repository", "alpha-tok", "alpha", 200, ""},
      {"with an empty list", "none-tok", "alpha", 403, forbidden},
      {"with an empty list, missing", "none-tok", "ghost", 403, forbidden},
      // A caller that may see every repository is told which do not exist.
      {"unrestricted, missing", "every-tok", "ghost", 404,
       R"({"error":"no registered repo matches 'ghost'"})"},
      {"unrestricted", "every-tok", "beta", 200, ""},
      {"unrestricted, by a URL of its folder", "every-tok", "alph:///srv/git/hidden/beta.git", 200,
       ""},
  };
  for (const PushCase& c : pushes) {
    SCOPED_TRACE(c.name);
    Reply r =
        worktree({"X-Korvane-Repo: " + c.repo, "X-Korvane-Base: " + std::string(40, 'a')}, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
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

// An overlay update through the route over the fixture's checkout: the patch is made in a clone
// the way the hook makes it, and the caller's searches see it at once.
TEST_F(TeamRoutes, WorktreeAppliesPatchesFromAClone) {
  start();
  const std::string client = tmp_.path() + "/client";
  ASSERT_EQ(app::testing::git(tmp_.path(), {"clone", "-q", alpha_, client}).status, 0);
  std::string base = app::testing::git(client, {"rev-parse", "HEAD"}).out;
  while (!base.empty() && base.back() == '\n') base.pop_back();
  ASSERT_EQ(base.size(), 40u);
  app::testing::write_file(client + "/src/config.rs",
                           "pub fn read_settings() -> usize {\n    1\n}\n");
  app::testing::write_file(client + "/src/fresh.rs",
                           "pub fn brand_new_helper() -> u8 {\n    7\n}\n");
  ASSERT_EQ(app::testing::git(client, {"rm", "-q", "README.md"}).status, 0);
  ASSERT_EQ(app::testing::git(client, {"add", "-A"}).status, 0);
  const auto diff = app::testing::git(client, {"diff", "--cached", "--binary", base});
  ASSERT_EQ(diff.status, 0) << diff.err;
  const std::string patch = tmp_.path() + "/work.patch";
  app::testing::write_file(patch, diff.out);
  const std::string bad = tmp_.path() + "/bad.patch";
  app::testing::write_file(bad,
                           "diff --git a/nope.rs b/nope.rs\n--- a/nope.rs\n+++ b/nope.rs\n"
                           "@@ -1 +1 @@\n-old\n+new\n");
  const std::string empty = tmp_.path() + "/empty.patch";
  app::testing::write_file(empty, "");

  auto post = [&](const std::string& user, const std::string& base_value,
                  const std::string& body_file) {
    return curl({"-H", "X-Korvane-User: " + user, "-H", "X-Korvane-Repo: alpha", "-H",
                 "X-Korvane-Base: " + base_value, "--data-binary", "@" + body_file,
                 url("/team/worktree")});
  };
  auto hits = [&](const std::string& user, const std::string& query) {
    std::vector<std::string> args;
    if (!user.empty()) args = {"-H", "X-Korvane-User: " + user};
    args.push_back(url("/search?q=" + query + "&limit=10"));
    std::set<std::string> out;
    const Json reply = curl(args).json();
    for (const Json& h : reply["hits"]) {
      out.insert(h["repo"].get<std::string>() + ":" + h["path"].get<std::string>());
    }
    return out;
  };

  Reply first = post("alice", base, patch);
  ASSERT_EQ(first.status, 200) << first.body;
  Json report = first.json();
  EXPECT_TRUE(report["elapsed_ms"].is_number_unsigned());
  report.erase("elapsed_ms");
  EXPECT_EQ(report, Json({{"base", base},
                          {"changed", 2},
                          {"cleared", false},
                          {"deleted", 1},
                          {"docs", 2},
                          {"repo", "alpha"},
                          {"unchanged", false},
                          {"user", "alice"}}));
  EXPECT_EQ(hits("alice", "brand_new_helper"), std::set<std::string>{"alpha:src/fresh.rs"});
  EXPECT_EQ(hits("alice", "parse_config"), std::set<std::string>{"beta:app.py"});
  EXPECT_EQ(hits("bob", "brand_new_helper"), std::set<std::string>{});
  EXPECT_EQ(hits("", "parse_config").size(), 3u);
  // The server's checkout is never touched.
  EXPECT_EQ(app::testing::git(alpha_, {"status", "--porcelain"}).out, "");

  Reply again = post("alice", base, patch);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["unchanged"], true);

  // Rejections by kind, each leaving alice's overlay in force.
  std::string upper = base;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string ghost(40, 'c');
  struct Case {
    const char* name;
    std::string user, base, body;
    int status;
    std::string error;  // the whole message, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"base not a commit id", "alice", base.substr(0, 39), patch, 400,
       "base must be a full commit id, got '" + base.substr(0, 39) + "'"},
      {"unknown base", "alice", ghost, patch, 409,
       "base commit " + ghost + " is not on the server (push it, or wait for the next sync)"},
      {"patch that does not apply", "alice", base, bad, 400,
       "patch does not apply to " + base + ": ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.user, c.base, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string message = r.json()["error"].get<std::string>();
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(message.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
  EXPECT_EQ(hits("alice", "brand_new_helper"), std::set<std::string>{"alpha:src/fresh.rs"});

  // A base in upper case names the same commit: the overlay is the same one.
  Reply upper_reply = post("alice", upper, patch);
  ASSERT_EQ(upper_reply.status, 200) << upper_reply.body;
  EXPECT_EQ(upper_reply.json()["base"], base);

  // Another update of the same overlay holds its lock: a conflict, answered without waiting
  // for it; bob's overlay of the same repository is another one.
  {
    std::optional<ingest::RepoLock> held = ingest::testing::held_lock(
        ingest::RepoLock::acquire(data_ + "/team/alice", "alpha", std::chrono::milliseconds(0)));
    ASSERT_TRUE(held);
    Reply busy = post("alice", base, empty);
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_EQ(busy.body, R"({"error":"another update of this overlay is still running"})");
    Reply other = post("bob", base, empty);
    EXPECT_EQ(other.status, 200) << other.body;
  }
  EXPECT_EQ(hits("alice", "brand_new_helper"), std::set<std::string>{"alpha:src/fresh.rs"});

  // A failure of the server's own (the state file cannot be written): 500 with its causes, and
  // bob gets no overlay.
  ASSERT_TRUE(std::filesystem::create_directories(data_ + "/team/bob/repos/alpha.json"));
  Reply broken = post("bob", base, patch);
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_NE(broken.json()["error"].get<std::string>().find(": "), std::string::npos) << broken.body;
  EXPECT_EQ(hits("bob", "brand_new_helper"), std::set<std::string>{});

  // An empty body clears the overlay.
  Reply cleared = post("alice", base, empty);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["cleared"], true);
  EXPECT_EQ(hits("alice", "parse_config").size(), 3u);
  EXPECT_EQ(curl({"-H", "X-Korvane-User: alice", url("/team/overlays")}).body,
            R"({"overlays":[],"user":"alice"})");
}

// The hook sends the same patch again and again. When the overlay's shard was damaged since, every
// search of the user fails naming it; the next re-send builds the overlay again and mends them.
TEST_F(TeamRoutes, ResendMendsAnOverlayWhoseShardIsDamaged) {
  start();
  const std::string client = tmp_.path() + "/client";
  ASSERT_EQ(app::testing::git(tmp_.path(), {"clone", "-q", alpha_, client}).status, 0);
  std::string base = app::testing::git(client, {"rev-parse", "HEAD"}).out;
  while (!base.empty() && base.back() == '\n') base.pop_back();
  app::testing::write_file(client + "/src/fresh.rs",
                           "pub fn brand_new_helper() -> u8 {\n    7\n}\n");
  ASSERT_EQ(app::testing::git(client, {"add", "-A"}).status, 0);
  const auto diff = app::testing::git(client, {"diff", "--cached", "--binary", base});
  ASSERT_EQ(diff.status, 0) << diff.err;
  const std::string patch = tmp_.path() + "/work.patch";
  app::testing::write_file(patch, diff.out);
  auto post = [&] {
    return curl({"-H", "X-Korvane-User: alice", "-H", "X-Korvane-Repo: alpha", "-H",
                 "X-Korvane-Base: " + base, "--data-binary", "@" + patch, url("/team/worktree")});
  };
  auto search = [&] {
    return curl({"-H", "X-Korvane-User: alice", url("/search?q=brand_new_helper&limit=10")});
  };
  auto shard_of_alice = [&] {
    auto state = ingest::read_overlay_state(ingest::overlay_state_path(data_, "alice", "alpha"));
    EXPECT_TRUE(state.ok() && state->shard);
    return state.ok() && state->shard ? data_ + "/team/alice/shards/" + *state->shard
                                      : std::string();
  };
  ASSERT_EQ(post().status, 200);
  // Damaged before the user's first search: no content of it is cached yet.
  const std::string damaged = shard_of_alice();
  ASSERT_TRUE(index::testing::overwrite_section(damaged, index::section::kContent));
  Reply failing = search();
  EXPECT_EQ(failing.status, 500) << failing.body;
  // Named within the data folder.
  EXPECT_NE(failing.body.find(damaged.substr(data_.size() + 1)), std::string::npos) << failing.body;

  Reply resent = post();
  ASSERT_EQ(resent.status, 200) << resent.body;
  EXPECT_EQ(resent.json()["unchanged"], false) << resent.body;
  EXPECT_EQ(resent.json()["docs"], 1) << resent.body;
  EXPECT_NE(shard_of_alice(), damaged);
  EXPECT_FALSE(std::filesystem::exists(damaged));  // retired
  Reply mended = search();
  ASSERT_EQ(mended.status, 200) << mended.body;
  ASSERT_EQ(mended.json()["hits"].size(), 1u) << mended.body;
  EXPECT_EQ(mended.json()["hits"][0]["path"], "src/fresh.rs");
  // Sound again: the next re-send is recognised.
  EXPECT_EQ(post().json()["unchanged"], true);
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
