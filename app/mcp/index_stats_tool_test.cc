/*
 * Tests both forms of index_stats against real indexes in temporary directories. The fixture
 * indexes folders under a work directory, some as git repositories, then rewrites each saved
 * indexed_at so the dates are fixed. Tests open an engine only after all folders are added. Cases
 * cover choosing the root, grouping by date with its "-" group, a missing state, the current-repo
 * and usage lines, and the note for a model being started over.
 */
#include "app/mcp/index_stats_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/mcp/tool_arms.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "embed/model_restart.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "ingest/repo_state.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

class IndexStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dereferencing open's result assumes the store opened; the fixture keeps it behind a pointer
    // for every add.
    cas_ = std::make_unique<ingest::cas::Cas>(*ingest::cas::Cas::open(data_ / "cas"));
  }
  // A plain folder indexed under its folder's name, dated `day`; returns its recorded path.
  std::string add(const std::string& rel, const std::string& day, bool git = false) {
    const std::string dir = work_ / rel;
    fs::create_directories(dir);
    std::ofstream(dir + "/a.txt") << "text of " << rel << "\n";
    if (git) {
      // Global git config points at /dev/null and the identity is passed on each command, so the
      // user's settings cannot change or block the commit. Output is discarded and only the exit
      // status is checked.
      const std::string cmd = "GIT_CONFIG_GLOBAL=/dev/null git -C '" + dir +
                              "' -c user.name=t -c user.email=t@e init -q && git -C '" + dir +
                              "' -c user.name=t -c user.email=t@e add -A && git -C '" + dir +
                              "' -c user.name=t -c user.email=t@e commit -q -m x";
      EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
    }
    // The repository is named after the last path component, so "src/api" is indexed as "api".
    const std::string name = fs::path(dir).filename().string();
    EXPECT_TRUE(ingest::index_repo_or_folder(dir, name, data_.path(), *cas_).ok());
    auto state = ingest::load_state(data_.path(), name);
    // An empty day saves an empty indexed_at, which stats_text groups under "-".
    state->indexed_at = day.empty() ? "" : day + "T12:00:00Z";
    EXPECT_TRUE(ingest::save_state(data_.path(), *state).ok());
    return state->path;
  }
  std::unique_ptr<query::Engine> engine() { return std::move(*query::Engine::open(data_.path())); }
  // The text without its headline.
  static std::string body(const std::string& text) { return text.substr(text.find('\n') + 1); }

  TempDir data_, work_;
  std::unique_ptr<ingest::cas::Cas> cas_;
};

TEST_F(IndexStatsTest, WorkedExample) {
  const std::string notes = add("home/u/notes", "2026-01-30");
  const std::string api = add("src/api", "2026-01-31", true);
  const std::string web = add("src/web", "2026-01-31", true);
  // api's recorded path ends in "api", so dropping three characters leaves its parent with the
  // trailing slash, which is the root api and web share.
  const std::string root = api.substr(0, api.size() - 3);
  auto e = engine();
  const std::string text = stats_text(*e);
  const std::string headline = text.substr(0, text.find('\n'));
  // Each folder holds one a.txt and is indexed on its own, giving 3 files and 3 shards.
  EXPECT_TRUE(headline.starts_with("3 repos, 3 files, ")) << headline;
  EXPECT_NE(headline.find(" B source, 3 shards, index "), std::string::npos) << headline;
  const EngineStats stats = e->stats();
  ASSERT_EQ(stats.repos.size(), 3u);
  // Rows follow the engine's order of repositories.
  std::string group;
  // Rows keep the engine's order of repositories, so the expected group is built in that order
  // rather than hard-coded.
  for (const std::string& r : stats.repos) {
    if (r != "notes") group += (group.empty() ? "" : " ") + r;
  }
  // notes is starred as a plain folder, dated a day earlier so its group comes second, and listed
  // outside the root with its full path.
  EXPECT_EQ(body(text), "root: " + root + "\nsynced 2026-01-31: " + group +
                            "\nsynced 2026-01-30: notes*\nnot under root: notes=" + notes +
                            "\n* plain folder (no git)");

  const Json v = stats_payload(*e);
  ASSERT_EQ(v["repos_detail"].size(), 3u);
  for (const Json& d : v["repos_detail"]) {
    // Only the folder without git is plain and has a null commit; the two git repositories record
    // one.
    EXPECT_EQ(d["plain"], d["name"] == "notes");
    EXPECT_EQ(d["commit"].is_null(), d["name"] == "notes");
  }
  EXPECT_EQ(v["doc_count"], 3);
}

TEST_F(IndexStatsTest, RootsGroupsAndMissingStates) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> repos;  // folder, day
    std::string root;                                        // "" for none
  };
  // In the first case both "b/" and "a/" hold two repositories, and byte order picks "a/". In the
  // second each parent holds one, so there is no root and both rows are listed outside.
  const Case cases[] = {
      {"two candidate parents: the first in byte order",
       {{"b/x", "2026-01-01"}, {"b/y", "2026-01-01"}, {"a/z", "2026-01-01"}, {"a/w", "2026-01-01"}},
       "a/"},
      {"every repository apart", {{"a/x", "2026-01-01"}, {"b/y", "2026-01-02"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, work;
    auto cas = ingest::cas::Cas::open(data / "cas");
    for (const auto& [rel, day] : c.repos) {
      const std::string dir = work / rel;
      fs::create_directories(dir);
      std::ofstream(dir + "/a.txt") << rel << "\n";
      const std::string name = fs::path(dir).filename().string();
      ASSERT_TRUE(ingest::index_repo_or_folder(dir, name, data.path(), *cas).ok());
      auto st = ingest::load_state(data.path(), name);
      st->indexed_at = day + "T00:00:00Z";
      ASSERT_TRUE(ingest::save_state(data.path(), *st).ok());
    }
    auto e = query::Engine::open(data.path());
    const std::string text = stats_text(**e);
    // The expected root is built from the canonical work path, matching the path recorded for each
    // indexed folder.
    const std::string real_work = fs::canonical(work.path()).string() + "/";
    if (c.root.empty()) {
      EXPECT_EQ(text.find("\nroot: "), std::string::npos) << text;
      EXPECT_NE(text.find("not under root: "), std::string::npos);
    } else {
      EXPECT_NE(text.find("\nroot: " + real_work + c.root + "\n"), std::string::npos) << text;
    }
  }

  // A missing state leaves the row out; an empty date is the group "-", printed last.
  add("src/one", "2026-02-01");
  // An empty day puts "two" in the "-" group, which the check below expects right after the dated
  // group.
  add("src/two", "");
  add("src/gone", "2026-02-01");
  // Removing gone's state drops its row from the text while the headline still counts three
  // repositories. No "not under root" line appears because one and two still share "src/" as root.
  fs::remove(data_ / "repos/gone.json");
  auto e = engine();
  const std::string text = stats_text(*e);
  EXPECT_EQ(text.substr(0, 8), "3 repos,");
  EXPECT_NE(text.find("\nsynced 2026-02-01: one*\nsynced -: two*"), std::string::npos) << text;
  EXPECT_EQ(text.find("gone"), std::string::npos);
  const Json payload = stats_payload(*e);
  for (const Json& d : payload["repos_detail"]) {
    if (d["name"] == "gone") {
      // A repository whose state is missing keeps only its name in the JSON detail.
      EXPECT_EQ(d.size(), 1u);
    }
  }
}

TEST_F(IndexStatsTest, ToolAddsCurrentRepoAndUsage) {
  add("src/one", "2026-02-01");
  auto e = engine();
  const std::optional<std::string> current = "one";
  ReadCache cache;
  std::optional<uint64_t> builtin;
  const Json args = Json::object();
  auto text = index_stats(ToolCall{*e, nullptr, nullptr, "index_stats", args, OutputFormat::kText,
                                   current, cache, builtin});
  ASSERT_TRUE(text.ok());
  const std::string t = (*text)["content"][0]["text"];
  EXPECT_NE(t.find("\ncurrent repo (this session's working directory): one"), std::string::npos);
  // A fresh data directory has no recorded calls, so the text has no summary. The JSON form below
  // still carries a "usage" key because a report exists whenever there is a data directory.
  EXPECT_EQ(t.find("usage, last"), std::string::npos);  // no call in the last seven days
  auto json = index_stats(ToolCall{*e, nullptr, nullptr, "index_stats", args, OutputFormat::kJson,
                                   current, cache, builtin});
  const Json v = Json::parse((*json)["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(v.contains("usage"));
  EXPECT_TRUE(v.contains("repos_detail"));
  EXPECT_FALSE(builtin);
}

// A model being started over (its rebuild stopped half way) is named with the command that
// finishes it, in both forms; without one nothing is said.
TEST_F(IndexStatsTest, ToolNamesAModelBeingStartedOver) {
  add("src/one", "2026-02-01");
  auto e = engine();
  embed::HashEmbedder embedder(64);
  ReadCache cache;
  std::optional<uint64_t> builtin;
  const Json args = Json::object();
  // Writing the model id into this record makes check_no_restart report a restart in progress for
  // that model.
  const std::string record =
      embed::pipeline::restart_record_path(data_.path(), embedder.model_id());
  // false runs first because the record, once written, stays for the rest of the test.
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    if (pending) {
      fs::create_directories(fs::path(record).parent_path());
      std::ofstream(record) << embedder.model_id() << "\n";
    }
    auto text = index_stats(ToolCall{*e, &embedder, nullptr, "index_stats", args,
                                     OutputFormat::kText, std::nullopt, cache, builtin});
    ASSERT_TRUE(text.ok());
    const std::string t = (*text)["content"][0]["text"];
    // The note begins with the record's path followed by ": ", so its position shows the message
    // came from the restart check.
    const size_t at = t.find("\nsemantic planes: " + record + ": ");
    EXPECT_EQ(at != std::string::npos, pending) << t;
    EXPECT_EQ(t.find("finish it with: korvane embed") != std::string::npos, pending) << t;
    auto json = index_stats(ToolCall{*e, &embedder, nullptr, "index_stats", args,
                                     OutputFormat::kJson, std::nullopt, cache, builtin});
    const Json v = Json::parse((*json)["content"][0]["text"].get<std::string>());
    EXPECT_EQ(v.contains("semantic_error"), pending) << v.dump();
  }
}

}  // namespace
}  // namespace korvane::mcp
