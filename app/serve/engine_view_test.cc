#include "app/serve/engine_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/serve/routes.h"
#include "app/serve/serve_testing.h"
#include "ingest/cas.h"
#include "ingest/team_layers.h"
#include "ingest/team_update.h"
#include "query/test_index.h"

namespace korvane::serve {
namespace {

AllowList list(std::vector<std::string> entries) {
  return std::make_shared<const std::vector<std::string>>(std::move(entries));
}

TEST(ViewKey, TellsEveryViewApart) {
  const std::vector<std::string> none;
  const std::vector<std::string> joined = {"a,b"};
  const std::vector<std::string> split = {"a", "b"};
  const std::vector<std::string> reversed = {"b", "a"};
  const std::vector<std::string> colon = {"1:a"};
  const std::string keys[] = {
      view_key("u", nullptr),   view_key("u", &none),
      view_key("u", &joined),   view_key("u", &split),
      view_key("u", &reversed), view_key("", &split),
      view_key("", nullptr),    view_key("u1:a", &none),
      view_key("u", &colon),    view_key(std::string("u\0", 2), &none),
  };
  for (size_t i = 0; i < std::size(keys); ++i) {
    for (size_t j = i + 1; j < std::size(keys); ++j) {
      EXPECT_NE(keys[i], keys[j]) << i << " " << j;
    }
  }
}

class EngineViews : public testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    auto engine = query::Engine::open(data_);
    ASSERT_TRUE(engine.ok());
    state_ = make_app_state(std::move(*engine), nullptr, nullptr,
                            AuthState{AuthConfig{AuthNone{}}, {}}, data_);
  }
  View get(std::optional<std::string> user, AllowList allow) {
    auto v = view(state_, user, allow);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : View{};
  }
};

TEST_F(EngineViews, SharedUnlessRestricted) {
  EnginePtr shared = state_.engine->get();
  for (AllowList allow : {AllowList(), list({"*"}), list({"x", "*"})}) {
    View v = get(std::nullopt, allow);
    EXPECT_EQ(v.kind, View::Kind::kShared);
    EXPECT_EQ(v.engine, shared);
    // A user without overlays reads the shared engine too.
    EXPECT_EQ(get("alice", allow).engine, shared);
  }
  EXPECT_TRUE(state_.team->entries.empty());

  View a = get(std::nullopt, list({"alph*"}));
  EXPECT_EQ(a.kind, View::Kind::kLayered);
  EXPECT_EQ(a->visible_repos(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(get(std::nullopt, list({"alph*"})).engine, a.engine);  // reused
  View none = get(std::nullopt, list({}));
  EXPECT_TRUE(none->visible_repos().empty());
  View both = get(std::nullopt, list({"beta", "alpha"}));
  EXPECT_EQ(both->visible_repos(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_NE(get(std::nullopt, list({"alpha", "beta"})).engine, both.engine);  // another key
  EXPECT_NE(get("bob", list({"alph*"})).engine, a.engine);
  EXPECT_EQ(state_.team->entries.size(), 5u);
}

TEST_F(EngineViews, LeastRecentlyUsedIsEvicted) {
  std::vector<View> held;
  for (size_t i = 0; i < kMaxTeamEntries; ++i) {
    held.push_back(get(std::nullopt, list({"r" + std::to_string(i)})));
  }
  EXPECT_EQ(state_.team->entries.size(), kMaxTeamEntries);
  // Touch r0, so r1 is the oldest.
  EXPECT_EQ(get(std::nullopt, list({"r0"})).engine, held[0].engine);
  View fresh = get(std::nullopt, list({"new"}));
  EXPECT_EQ(state_.team->entries.size(), kMaxTeamEntries);
  const std::vector<std::string> r0 = {"r0"}, r1 = {"r1"}, r2 = {"r2"};
  EXPECT_EQ(state_.team->entries.count(view_key("", &r0)), 1u);
  EXPECT_EQ(state_.team->entries.count(view_key("", &r1)), 0u);
  EXPECT_EQ(state_.team->entries.count(view_key("", &r2)), 1u);
  // An evicted engine stays usable by the request that holds it.
  EXPECT_TRUE(held[1]->visible_repos().empty());
  // A key already cached evicts nothing.
  get(std::nullopt, list({"r2"}));
  EXPECT_EQ(state_.team->entries.size(), kMaxTeamEntries);
}

// A reload opens again, over the new shards, the layered engines used since the previous reload
// and drops the others; the next request finds the new one ready, and it sees the change.
TEST_F(EngineViews, ReloadReopensTheViewsInUse) {
  View alpha = get(std::nullopt, list({"alph*"}));
  View beta = get(std::nullopt, list({"beta"}));
  HttpRequest req;
  EXPECT_EQ(reload(state_, req).status, 200);
  EXPECT_EQ(state_.team->generation.load(), 1u);
  EXPECT_EQ(state_.team->entries.size(), 2u);
  View alpha1 = get(std::nullopt, list({"alph*"}));
  EXPECT_NE(alpha1.engine, alpha.engine);
  const std::vector<std::string> key_alpha = {"alph*"};
  EXPECT_EQ(state_.team->entries.at(view_key("", &key_alpha)).engine, alpha1.engine);
  EXPECT_EQ(alpha1->visible_repos(), std::vector<std::string>{"alpha"});

  // Only alph* was asked for since: beta's view is dropped.
  query::testing::write_test_shard(data_ + "/shards", {{"alpha2", "n.rs", "fn fresh() {}\n"}},
                                   9000);
  EXPECT_EQ(reload(state_, req).status, 200);
  EXPECT_EQ(state_.team->generation.load(), 2u);
  EXPECT_EQ(state_.team->entries.size(), 1u);
  View alpha2 = get(std::nullopt, list({"alph*"}));
  EXPECT_NE(alpha2.engine, alpha1.engine);
  EXPECT_EQ(alpha2->visible_repos(), (std::vector<std::string>{"alpha", "alpha2"}));
  EXPECT_EQ(get(std::nullopt, list({"beta"}))->visible_repos(), std::vector<std::string>{"beta"});
  EXPECT_NE(state_.engine->get(), nullptr);
  // Views taken before a reload still answer from the engines they hold.
  EXPECT_EQ(alpha->visible_repos(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(beta->visible_repos(), std::vector<std::string>{"beta"});
}

// A request left holding the last handle on the engines a reload replaced, the shared engine and
// a view, lets go of them without closing them there: the reaper's thread closes them.
TEST_F(EngineViews, ReplacedEnginesCloseOnTheReaper) {
  // Shared with the hook, which outlives the test: the fixture's engines close after it.
  struct Closers {
    std::mutex mu;
    std::vector<std::thread::id> ids;
  };
  auto closers = std::make_shared<Closers>();
  state_.reaper->set_before_close_for_testing([closers] {
    std::lock_guard<std::mutex> lock(closers->mu);
    closers->ids.push_back(std::this_thread::get_id());
  });
  View shared = get(std::nullopt, nullptr);
  View alpha = get(std::nullopt, list({"alph*"}));
  HttpRequest req;
  ASSERT_EQ(reload(state_, req).status, 200);
  state_.reaper->wait_idle();
  // Both are still held.
  EXPECT_EQ(state_.reaper->counts().on_thread, 0u);
  std::thread request([&] {
    View s = std::move(shared), a = std::move(alpha);
    EXPECT_EQ(s->visible_repos(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(a->visible_repos(), std::vector<std::string>{"alpha"});
  });
  const std::thread::id request_id = request.get_id();
  request.join();
  state_.reaper->wait_idle();
  EXPECT_EQ(state_.reaper->counts().on_thread, 2u);
  EXPECT_EQ(state_.reaper->counts().in_place, 0u);
  {
    std::lock_guard<std::mutex> lock(closers->mu);
    ASSERT_EQ(closers->ids.size(), 2u);
    for (std::thread::id id : closers->ids) {
      EXPECT_NE(id, request_id);
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }
  // The engines in their place answer.
  req.query = "limit=20&q=parse_config";
  req.allow = list({"alph*"});
  HttpResponse r = search(state_, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("src/config.rs"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("app.py"), std::string::npos) << r.body;
}

// Requests that miss on one key at once share one opening; after a reload and a change of the
// index the next requests share a new one, which sees the change.
TEST_F(EngineViews, ConcurrentMissesShareOneOpening) {
  auto many = [&] {
    std::vector<EnginePtr> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = get(std::nullopt, list({"alph*"})).engine; });
    }
    for (std::thread& t : threads) t.join();
    for (const EnginePtr& e : got) EXPECT_EQ(e, got[0]);
    EXPECT_TRUE(state_.team->building.empty());
    return got[0];
  };
  EnginePtr first = many();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->visible_repos(), std::vector<std::string>{"alpha"});
  query::testing::write_test_shard(data_ + "/shards", {{"alpha2", "n.rs", "fn fresh() {}\n"}},
                                   9000);
  HttpRequest req;
  EXPECT_EQ(reload(state_, req).status, 200);
  EnginePtr second = many();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->visible_repos(), (std::vector<std::string>{"alpha", "alpha2"}));
}

// The searches of a server that reloaded, whose engine and views take over their predecessors'
// caches and trigram lists, answer as a server started afresh over the same shards: after a
// reload with no change, after re-indexes that add shards (the newest first, so every document
// is renumbered) and after a compaction. Each search is asked twice before every change, so the
// caches taken over hold what the previous engines worked out.
TEST_F(EngineViews, SearchesAnswerAsAFreshServerAcrossReloads) {
  const std::vector<std::string> queries = {
      "parse_config", "PARSE_CONFIG",        "fresh_value",         "len(text)",
      "settings",     "parse_config%20main", "/parse_c%5Bo%5Dnfig/"};
  struct Caller {
    std::string name;
    AllowList allow;
  };
  const std::vector<Caller> callers = {{"shared", nullptr}, {"restricted", list({"alph*"})}};
  auto answers = [&](const AppState& state) {
    std::vector<std::string> out;
    for (const Caller& c : callers) {
      for (const std::string& q : queries) {
        HttpRequest req;
        req.query = "limit=20&q=" + q;
        req.allow = c.allow;
        HttpResponse r = search(state, req);
        // The time a search took is the one part of its answer that may differ.
        std::string body = r.body;
        if (size_t at = body.find("\"took_ms\":"); at != std::string::npos) {
          size_t end = at + 10;
          while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]))) ++end;
          body.erase(at + 10, end - at - 10);
        }
        out.push_back(c.name + " " + q + " " + std::to_string(r.status) + " " + body);
      }
    }
    return out;
  };
  auto fresh = [&] {
    auto engine = query::Engine::open(data_);
    EXPECT_TRUE(engine.ok());
    if (!engine.ok()) return std::vector<std::string>{};
    AppState state = make_app_state(std::move(*engine), nullptr, nullptr,
                                    AuthState{AuthConfig{AuthNone{}}, {}}, data_);
    return answers(state);
  };
  const std::string shards = data_ + "/shards";
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"no change", [] {}},
      {"a re-index adding a document",
       [&] {
         query::testing::write_test_shard(
             shards, {{"alpha", "src/fresh.rs", "fn fresh_value() { parse_config(\"b\") }\n"}},
             9000);
       }},
      {"a re-index shadowing it",
       [&] {
         query::testing::write_test_shard(
             shards, {{"alpha", "src/fresh.rs", "fn fresh_value() -> usize { 1 }\n"}}, 9500);
       }},
      {"a compaction",
       [&] {
         auto set = query::Engine::open_set(data_);
         ASSERT_TRUE(set.ok());
         ASSERT_TRUE(set->merge(shards, 1).ok());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    answers(state_);
    answers(state_);
    step.change();
    HttpRequest req;
    ASSERT_EQ(reload(state_, req).status, 200);
    const std::vector<std::string> want = fresh();
    ASSERT_EQ(want.size(), queries.size() * callers.size());
    EXPECT_EQ(answers(state_), want);
    EXPECT_EQ(answers(state_), want);
  }
}

// Overlays of the fixture's repositories uploaded as the worktree route applies them, and what
// one caller then reads of them through the search, span and MCP routes.
class OverlayViews : public EngineViews {
 protected:
  void SetUp() override {
    EngineViews::SetUp();
    auto cache = ingest::cas::Cas::open(data_ + "/cas");
    ASSERT_TRUE(cache.ok());
    cas_.emplace(std::move(*cache));
  }
  // A patch of `repo`'s checkout that appends `line` to each of `files`, as the hook makes it
  // in a clone; with its base.
  std::pair<std::string, std::string> appending(const std::string& repo,
                                                const std::vector<std::string>& files,
                                                const std::string& line) {
    const std::string client = tmp_.path() + "/client-" + std::to_string(clients_++);
    EXPECT_EQ(app::testing::git(tmp_.path(), {"clone", "-q", repo, client}).status, 0);
    std::string base = app::testing::git(client, {"rev-parse", "HEAD"}).out;
    while (!base.empty() && base.back() == '\n') base.pop_back();
    for (const std::string& f : files) {
      std::ifstream in(client + "/" + f, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      app::testing::write_file(client + "/" + f, text + line + "\n");
    }
    EXPECT_EQ(app::testing::git(client, {"add", "-A"}).status, 0);
    const auto diff = app::testing::git(client, {"diff", "--cached", "--binary", base});
    EXPECT_EQ(diff.status, 0) << diff.err;
    return {base, diff.out};
  }
  void upload(const std::string& user, const std::string& repo,
              const std::pair<std::string, std::string>& patch,
              const ingest::OverlayOptions& options = {}) {
    auto report =
        ingest::apply_worktree_patch(data_, *cas_, repo, user, patch.first, patch.second, options);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
  }
  HttpRequest as(const std::string& user, AllowList allow, std::string query) {
    HttpRequest req;
    req.team_user = user;
    req.allow = std::move(allow);
    req.query = std::move(query);
    return req;
  }
  // What the caller reads of each file: "repo:path" -> the file's last line as /span gives it,
  // for every file a search for "edit" finds and every file of `files`.
  std::map<std::string, std::string> reads(const std::string& user, AllowList allow,
                                           std::vector<std::string> files) {
    HttpResponse found = search(state_, as(user, allow, "q=edit&limit=100"));
    EXPECT_EQ(found.status, 200) << found.body;
    auto hits = parse_json(found.body);
    if (hits) {
      for (const Json& h : (*hits)["hits"]) {
        files.push_back(h["repo"].get<std::string>() + ":" + h["path"].get<std::string>());
      }
    }
    std::map<std::string, std::string> out;
    for (const std::string& file : files) {
      const size_t colon = file.find(':');
      HttpResponse r = span(state_, as(user, allow,
                                       "repo=" + file.substr(0, colon) +
                                           "&path=" + file.substr(colon + 1) + "&start=1&end=500"));
      auto j = parse_json(r.body);
      std::string text = r.status == 200 && j ? (*j)["text"].get<std::string>() : "";
      while (!text.empty() && text.back() == '\n') text.pop_back();
      out[file] = std::to_string(r.status) + " " + text.substr(text.rfind('\n') + 1);
    }
    return out;
  }
  // The text of an MCP read_span of `file`'s first 500 lines, for the caller.
  std::string mcp_span(const std::string& user, AllowList allow, const std::string& repo,
                       const std::string& path) {
    HttpRequest req = as(user, std::move(allow), "");
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_span",)"
               R"("arguments":{"repo":")" +
               repo + R"(","path":")" + path + R"(","start":1,"end":500}}})";
    HttpResponse r = mcp_post(state_, req);
    auto j = parse_json(r.body);
    if (!j) return r.body;
    return (*j)["result"]["content"][0]["text"].get<std::string>();
  }
  // The cached view of (user, allow) was built under the user's overlay stamp as it is now.
  void expect_cached_under_current_stamp(const std::string& user, const AllowList& allow) {
    const uint64_t now = ingest::user_stamp(data_, user);
    std::lock_guard<std::mutex> lock(state_.team->entries_mu);
    auto it = state_.team->entries.find(view_key(user, allow.get()));
    ASSERT_NE(it, state_.team->entries.end());
    EXPECT_EQ(it->second.stamp, now);
  }

  std::optional<ingest::cas::Cas> cas_;
  int clients_ = 0;
};

// A view opened while an upload has saved its new overlay but not yet retired the shard it
// replaces sees the new overlay alone, and the caller's next answers, search, span and MCP alike,
// are exactly the new overlay's, without a reload.
TEST_F(OverlayViews, ViewOpenedBeforeTheOldShardIsRetired) {
  const AllowList alpha_only = list({"alpha"});
  const std::string config = "alpha:src/config.rs", readme = "alpha:README.md";
  upload("bob", "alpha", appending(alpha_, {"src/config.rs", "README.md"}, "// edit 4"));
  EXPECT_EQ(
      reads("bob", alpha_only, {}),
      (std::map<std::string, std::string>{{config, "200 // edit 4"}, {readme, "200 // edit 4"}}));
  std::map<std::string, std::string> during;
  ingest::OverlayOptions pause;
  pause.after_save_for_testing = [&] { during = reads("bob", alpha_only, {config, readme}); };
  upload("bob", "alpha", appending(alpha_, {"src/config.rs"}, "// edit 3"), pause);
  const std::map<std::string, std::string> want = {
      {config, "200 // edit 3"}, {readme, "200 parse_config reads the settings."}};
  EXPECT_EQ(during, want);
  EXPECT_EQ(reads("bob", alpha_only, {readme}), want);
  EXPECT_EQ(mcp_span("bob", alpha_only, "alpha", "README.md").find("edit"), std::string::npos);
  EXPECT_NE(mcp_span("bob", alpha_only, "alpha", "src/config.rs").find("// edit 3"),
            std::string::npos);
  expect_cached_under_current_stamp("bob", alpha_only);
}

// An upload that lands while a view is being opened, after it read the overlays and before it
// opened their shards (the old one is gone by then): the view opens again over the new
// overlay, and is cached under the stamp that describes it.
TEST_F(OverlayViews, OverlayReplacedWhileAViewOpens) {
  const AllowList alpha_only = list({"alpha"});
  const std::string config = "alpha:src/config.rs", readme = "alpha:README.md";
  upload("bob", "alpha", appending(alpha_, {"src/config.rs", "README.md"}, "// edit 4"));
  const auto second = appending(alpha_, {"src/config.rs"}, "// edit 3");
  bool uploaded = false;
  state_.team->after_layer_read_for_testing = [&] {
    if (std::exchange(uploaded, true)) return;
    upload("bob", "alpha", second);
  };
  auto opened = view(state_, std::string("bob"), alpha_only);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_TRUE(uploaded);
  expect_cached_under_current_stamp("bob", alpha_only);
  EXPECT_EQ(reads("bob", alpha_only, {readme}),
            (std::map<std::string, std::string>{{config, "200 // edit 3"},
                                                {readme, "200 parse_config reads the settings."}}));
  // The view opened is the cached one.
  EXPECT_EQ(view(state_, std::string("bob"), alpha_only)->engine.get(), opened->engine.get());
}

// A user's view lays the shards of the user's overlays, one per repository, and nothing else of
// the user's shard folder; when the janitor drops one overlay the view drops it too.
TEST_F(OverlayViews, ViewsLayOnlyTheShardsTheirOverlaysName) {
  upload("bob", "alpha", appending(alpha_, {"src/config.rs"}, "// edit 4"));
  upload("bob", "beta", appending(beta_, {"app.py"}, "# edit 5"));
  // A shard no overlay names: what an update that failed after writing it leaves behind.
  query::testing::write_test_shard(data_ + "/team/bob/shards",
                                   {{"alpha", "src/stray.rs", "// edit 9\n"}}, 9000);
  const std::string config = "alpha:src/config.rs", app = "beta:app.py";
  struct Case {
    const char* name;
    AllowList allow;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"unrestricted", nullptr, {{config, "200 // edit 4"}, {app, "200 # edit 5"}}},
      {"restricted", list({"alpha"}), {{config, "200 // edit 4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reads("bob", c.allow, {}), c.want);
  }
  // The alpha overlay expires.
  const std::string state = ingest::overlay_state_path(data_, "bob", "alpha");
  struct timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), old, 0), 0);
  EXPECT_EQ(ingest::prune_overlays(data_, std::chrono::hours(24)), 1u);
  EXPECT_EQ(reads("bob", nullptr, {config}),
            (std::map<std::string, std::string>{{config, "200 }"}, {app, "200 # edit 5"}}));
}

}  // namespace
}  // namespace korvane::serve
